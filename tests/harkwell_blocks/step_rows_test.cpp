// The decode step's row kernels against the CPU backend's own kernels, bit for bit: the kernels in use against the
// variant in use, and every path this machine runs against every variant it runs, each where that path means to
// reproduce it. Lengths with and without a tail past the kernels' blocks, row counts that take each way the rows
// are grouped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/step/step_rows.h"
#include "ggml-cpu.h"
#include "ggml_cpu/cpu_variants.h"

namespace harkwell::step_rows_test {
namespace {

namespace sr = harkwell::step_rows;
namespace gc = harkwell::ggml_cpu;

using TraitsFn = const ggml_type_traits_cpu * (*)(ggml_type);

constexpr ggml_type kTypes[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

struct Weights {
    std::vector<char> rows;
    size_t stride;
};

Weights random_rows(ggml_type type, int64_t n, int64_t count, std::mt19937 & rng) {
    std::normal_distribution<float> nd(0.0f, 0.05f);
    std::vector<float> values(static_cast<size_t>(n * count));
    for (float & v : values) v = nd(rng);
    Weights w{std::vector<char>(ggml_row_size(type, n) * count), ggml_row_size(type, n)};
    ggml_quantize_chunk(type, values.data(), w.rows.data(), 0, count, n, nullptr);
    return w;
}

// The rows whose sums differ from the variant's (its kernel, its conversion of the input), over every length and
// count; the first few are described in `detail`.
int mismatches(const sr::Kernel & k, TraitsFn traits_of, bool all_lengths, const std::vector<int64_t> & counts,
               std::string & detail) {
    const auto * traits = traits_of(k.type);
    const auto * input_traits = traits_of(traits->vec_dot_type);
    const int64_t block = ggml_blck_size(k.type);
    std::mt19937 rng(static_cast<unsigned>(k.type) + 3);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    int bad = 0;
    // F16 rows past the 32- and 64-value steps; 12 blocks of Q8_0 (384 values) or of a K-quant (3072), and 13 (the
    // Q5_K kernel takes super-blocks two at a time)
    const int64_t last = block == 1 ? int64_t{3095} : block * 40;
    const std::vector<int64_t> lengths = all_lengths
                                             ? std::vector<int64_t>{block, block * 2, block * 12, block * 13, last}
                                             : std::vector<int64_t>{block * 2, block == 1 ? last : block * 12};
    for (const int64_t n : lengths) {
        for (const int64_t count : counts) {
            const Weights w = random_rows(k.type, n, count, rng);
            std::vector<float> x(static_cast<size_t>(n));
            for (float & v : x) v = nd(rng);
            std::vector<char> converted(ggml_row_size(traits->vec_dot_type, n)), prepared(k.prepared_bytes(n));
            input_traits->from_float(x.data(), converted.data(), n);
            k.prepare(converted.data(), n, prepared.data());
            std::vector<float> ours(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
            k.rows(w.rows.data(), w.stride, count, n, prepared.data(), ours.data());
            for (int64_t r = 0; r < count; ++r)
                traits->vec_dot(static_cast<int>(n), &theirs[r], 0, w.rows.data() + r * w.stride, 0, converted.data(), 0,
                                1);
            for (int64_t r = 0; r < count; ++r) {
                if (std::memcmp(&ours[r], &theirs[r], sizeof(float)) == 0) continue;
                if (++bad <= 3)
                    detail += "n " + std::to_string(n) + " rows " + std::to_string(count) + " row " + std::to_string(r) +
                              ": " + std::to_string(ours[r]) + " against " + std::to_string(theirs[r]) + "; ";
            }
        }
    }
    return bad;
}

// A path's kernels are meant for the variants that sum as they do: the integer types' kernels for every variant
// with AVX2 (ggml's AVX-512 builds run its AVX2 sums for them), F16's for the variants of its own vector width.
bool meant_for(sr::Path path, ggml_type type, const std::string & variant) {
    if (variant == "x64") return false;
    if (type != GGML_TYPE_F16) return true;
    const bool wide = variant == "skylakex" || variant == "icelake" || variant == "zen4";
    return wide == (path == sr::Path::avx512);
}

// The path kernel_for() starts from: the one HARKWELL_ROW_KERNELS forces (and only that one; none when it names
// no path), or else the best the variant in use is built for, then the narrower ones.
struct Start {
    bool forced = false;
    std::optional<sr::Path> path;
};

Start start_path(const std::string & variant) {
    Start s;
    if (const char * want = std::getenv("HARKWELL_ROW_KERNELS"); want != nullptr && *want != '\0') {
        s.forced = true;
        for (const sr::Path path : sr::kPaths)
            if (want == std::string_view(sr::path_name(path))) s.path = path;
    } else if (variant == "zen4" || variant == "icelake") {
        s.path = sr::Path::avx512;
    } else if (variant == "alderlake") {
        s.path = sr::Path::avx_vnni;
    } else if (variant == "haswell" || variant == "skylakex") {
        s.path = sr::Path::avx2;
    }
    return s;
}

// The kernel kernel_for() must give for the type: the first path from the start whose kernel this CPU runs and
// that is meant for the variant; or none, and why (ggml's kernel then takes the type).
struct Expected {
    const sr::Kernel * kernel = nullptr;
    std::string why_none;
};

Expected expected_kernel(ggml_type type, const std::string & variant) {
    const Start start = start_path(variant);
    if (!start.path)
        return {nullptr, start.forced ? "HARKWELL_ROW_KERNELS names no path" : "no row kernels for CPU variant " + variant};
    bool from_start = false;
    for (const sr::Path path : sr::kPaths) {
        from_start = from_start || path == *start.path;
        if (!from_start || (start.forced && path != *start.path)) continue;
        const sr::Kernel * k = sr::path_kernel(path, type);
        if (k != nullptr && meant_for(path, type, variant)) return {k, ""};
    }
    const char * name = sr::path_name(*start.path);
    if (sr::path_kernel(*start.path, type) == nullptr)
        return {nullptr, std::string("the ") + name + " path does not run on this CPU"};
    return {nullptr, std::string("the ") + name + " path does not sum as CPU variant " + variant + " does"};
}

// One line naming the types ggml's kernels take and why, e.g. "F16, Q8_0: the avxvnni path does not run on this
// CPU"; empty when every type has a row kernel.
class LeftOut {
public:
    void add(ggml_type type, const std::string & why) {
        for (auto & [reason, types] : groups_)
            if (reason == why) {
                types += std::string(", ") + ggml_type_name(type);
                return;
            }
        groups_.emplace_back(why, ggml_type_name(type));
    }
    void print(const char * test) const {
        if (groups_.empty()) return;
        std::string line;
        for (const auto & [reason, types] : groups_) line += (line.empty() ? "" : "; ") + types + ": " + reason;
        std::printf("(%s left out, ggml's kernels take them: %s)\n", test, line.c_str());
    }

private:
    std::vector<std::pair<std::string, std::string>> groups_;
};

TEST(StepRows, GiveTheBackendsSumsBitForBit) {
    const gc::Variant * active = gc::ensure_loaded();
    ASSERT_NE(active, nullptr);
    LeftOut left_out;
    for (ggml_type type : kTypes) {
        const sr::Kernel * k = sr::kernel_for(type);
        if (k == nullptr) {
            left_out.add(type, expected_kernel(type, active->name).why_none);
            continue;
        }
        SCOPED_TRACE(::testing::Message() << ggml_type_name(type) << " on the " << k->path << " path");
        std::string detail;
        EXPECT_EQ(mismatches(*k, ggml_get_type_traits_cpu, true, {1, 2, 3, 7, 8, 9, 15, 17, 32, 33, 70}, detail), 0)
            << detail;
    }
    left_out.print("bit-for-bit sums");
}

TEST(StepRows, EveryPathReproducesTheVariantsItIsMeantFor) {
    int paths = 0;
    std::string left_out;
    for (const sr::Path path : sr::kPaths) {
        if (sr::path_kernel(path, GGML_TYPE_F16) == nullptr) {
            left_out += std::string(left_out.empty() ? "" : ", ") + sr::path_name(path);
            continue;
        }
        ++paths;
        for (const gc::Variant & v : gc::variants()) {
            if (v.score == 0) continue;
            const auto traits_of = reinterpret_cast<TraitsFn>(gc::variant_symbol(v.name, "ggml_get_type_traits_cpu"));
            ASSERT_NE(traits_of, nullptr) << v.name;
            for (ggml_type type : kTypes) {
                const sr::Kernel * k = sr::path_kernel(path, type);
                // the Q5_K kernels in AVX-512 forms (the avx512 path, the EVEX form of avxvnni) ask for GFNI too
                if (k == nullptr && type == GGML_TYPE_Q5_K && path != sr::Path::avx2 && !__builtin_cpu_supports("gfni"))
                    continue;
                ASSERT_NE(k, nullptr) << sr::path_name(path) << " " << ggml_type_name(type);
                SCOPED_TRACE(::testing::Message() << k->path << " " << ggml_type_name(type) << " against " << v.name);
                std::string detail;
                const int bad = mismatches(*k, traits_of, false, {1, 3, 9, 17, 33}, detail);
                if (meant_for(path, type, v.name)) {
                    EXPECT_EQ(bad, 0) << detail;
                } else {
                    EXPECT_GT(bad, 0) << "sums a variant of another order alike: is the test's expectation stale?";
                }
            }
        }
    }
    if (!left_out.empty()) std::printf("(paths left out, this CPU does not run them: %s)\n", left_out.c_str());
    EXPECT_GT(paths, 0) << "an x86-64 machine with AVX2 runs at least one path";
}

// Blocks at the edges of what the formats hold, which quantized normal values seldom reach: every quant at its
// largest (all five or six bits set, every scale and minimum at 63 or a Q6_K scale at -128) and random bit
// patterns, against an input of alternating full-scale values and a random one. The kernels widen and shift the
// quants in ways where such values would saturate a pairwise product or carry into a neighbour.
std::vector<char> edge_rows(ggml_type type, int64_t n, int64_t count, std::mt19937 & rng) {
    const size_t stride = ggml_row_size(type, n), block = ggml_type_size(type);
    std::vector<char> rows(stride * static_cast<size_t>(count));
    std::uniform_int_distribution<int> byte(0, 255);
    const ggml_fp16_t scale = ggml_fp32_to_fp16(0.0123f), min = ggml_fp32_to_fp16(0.0456f);
    for (int64_t r = 0; r < count; ++r) {
        for (size_t b = 0; b < stride / block; ++b) {
            auto * p = reinterpret_cast<uint8_t *>(rows.data() + r * stride + b * block);
            for (size_t i = 0; i < block; ++i) p[i] = r % 3 == 0 ? 0xff : static_cast<uint8_t>(byte(rng));
            if (type == GGML_TYPE_Q8_0) {
                // the quantizer's range is -127 .. 127
                for (size_t i = 2; i < block; ++i)
                    if (p[i] == 0x80 || r % 3 == 0) p[i] = static_cast<uint8_t>(r % 3 == 0 && i % 2 == 0 ? 0x81 : 0x7f);
                std::memcpy(p, &scale, sizeof scale);
            } else if (type == GGML_TYPE_Q5_K) {
                std::memcpy(p, &scale, sizeof scale);
                std::memcpy(p + 2, &min, sizeof min);
            } else {  // Q6_K: the scales after the quants, then the half
                if (r % 3 == 0) std::memset(p + 192, r % 2 == 0 ? 0x80 : 0x7f, 16);
                std::memcpy(p + 208, &scale, sizeof scale);
            }
        }
    }
    return rows;
}

TEST(StepRows, EdgeBlocksGiveTheBackendsSums) {
    const gc::Variant * active = gc::ensure_loaded();
    ASSERT_NE(active, nullptr);
    if (active->name == "x64") GTEST_SKIP() << "no row kernels reproduce the variant without AVX2";
    std::mt19937 rng(11);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    int checked = 0;
    for (const sr::Path path : sr::kPaths) {
        for (const ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K}) {
            const sr::Kernel * k = sr::path_kernel(path, type);
            if (k == nullptr) continue;
            const auto * traits = ggml_get_type_traits_cpu(type);
            const auto * input_traits = ggml_get_type_traits_cpu(traits->vec_dot_type);
            const int64_t n = ggml_blck_size(type) * 16, count = 17;
            const std::vector<char> w = edge_rows(type, n, count, rng);
            const size_t stride = ggml_row_size(type, n);
            for (const bool full_scale : {true, false}) {
                SCOPED_TRACE(::testing::Message() << k->path << " " << ggml_type_name(type)
                                                  << (full_scale ? " full-scale input" : " random input"));
                std::vector<float> x(static_cast<size_t>(n));
                for (size_t i = 0; i < x.size(); ++i) x[i] = full_scale ? (i % 2 == 0 ? 1.0f : -1.0f) : nd(rng);
                std::vector<char> converted(ggml_row_size(traits->vec_dot_type, n)), prepared(k->prepared_bytes(n));
                input_traits->from_float(x.data(), converted.data(), n);
                k->prepare(converted.data(), n, prepared.data());
                std::vector<float> ours(static_cast<size_t>(count)), theirs(static_cast<size_t>(count));
                k->rows(w.data(), stride, count, n, prepared.data(), ours.data());
                for (int64_t r = 0; r < count; ++r) {
                    traits->vec_dot(static_cast<int>(n), &theirs[r], 0, w.data() + r * stride, 0, converted.data(), 0, 1);
                    EXPECT_EQ(std::memcmp(&ours[r], &theirs[r], sizeof(float)), 0)
                        << "row " << r << ": " << ours[r] << " against " << theirs[r];
                }
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0) << "an x86-64 machine with AVX2 runs at least one path";
}

// The kernels in use are those of the path HARKWELL_ROW_KERNELS asks for, or else of the best path the variant in
// use is built for (the suite runs once with each of the two). A type whose kernel on that path this CPU cannot
// run, or that would not give the variant's sums, is refused: ggml's kernel takes it (forced, no other path
// stands in).
TEST(StepRows, TheVariantOrTheEnvironmentChoosesThePath) {
    const gc::Variant * active = gc::ensure_loaded();
    ASSERT_NE(active, nullptr);
    if (const char * want = std::getenv("HARKWELL_ROW_KERNELS"); want != nullptr && *want != '\0')
        for (const sr::Path path : sr::kPaths) EXPECT_EQ(sr::path_allowed(path), want == std::string_view(sr::path_name(path)));
    LeftOut left_out;
    for (ggml_type type : kTypes) {
        const Expected want = expected_kernel(type, active->name);
        const sr::Kernel * got = sr::kernel_for(type);
        EXPECT_EQ(got, want.kernel) << ggml_type_name(type) << " on CPU variant " << active->name << ": got "
                                    << (got != nullptr ? got->path : "ggml's kernel") << ", expected "
                                    << (want.kernel != nullptr ? want.kernel->path : want.why_none.c_str());
        if (want.kernel == nullptr) left_out.add(type, want.why_none);
    }
    left_out.print("path choice");
}

TEST(StepRows, TurnedOffGiveNone) {
    sr::set_enabled(false);
    EXPECT_EQ(sr::kernel_for(GGML_TYPE_F16), nullptr);
    EXPECT_EQ(sr::kernel_for(GGML_TYPE_Q8_0), nullptr);
    sr::set_enabled(true);
    EXPECT_EQ(sr::kernel_for(GGML_TYPE_I32), nullptr);  // no kernel for a type without ggml's
}

}  // namespace
}  // namespace harkwell::step_rows_test

// A bounded fuzz smoke over the load road: a few thousand seeded mutations of a sound GGUF file and
// of a sound legacy Whisper file. Every one must end in a status (no crash, hang or sanitizer report),
// and a model that loads must free cleanly.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/bin_loader.h"
#include "harkwell.h"
#include "mutator.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/test_arch.h"
#include "support/whisper_bin_writer.h"

using namespace harkwell::testing;

namespace {

constexpr std::uint64_t kSeed = 20240611;

std::string sound_gguf(const std::string & dir) {
    const std::string path = dir + "/seed.gguf";
    GgufWriter()
        .str("general.architecture", kArchName)
        .str("stt.variant", "v1")
        .u32("stt.harkwell_test.n", 4)
        .boolean("stt.capability.translate", true)
        .str_array("general.languages", {"en", "de", "zh"})
        .i32_array("stt.translation.ids", {1, 2, 3})
        .f32("stt.some.scale", 0.5f)
        .tensor_f32("test.weight", {4}, {1, 2, 3, 4})
        .tensor("other.weight", GGML_TYPE_Q8_0, {32, 2})
        .write(path);
    return read_file(path);
}

TEST(FuzzSmoke, MutatedGgufFilesEndInAStatus) {
    const std::string dir = scratch_dir("fuzz_gguf");
    const std::string seed = sound_gguf(dir);
    ASSERT_FALSE(seed.empty());
    const std::set<int> allowed = {HARKWELL_OK, HARKWELL_ERR_GGUF_LOAD, HARKWELL_ERR_UNSUPPORTED_ARCH};
    test::Mutator mutator(kSeed);
    LogCapture quiet;  // ggml and the readers complain about every mutant; keep the output short
    int loaded = 0;
    for (int i = 0; i < 3000; ++i) {
        // A fresh name each time: truncating a file on ext4 flushes it on close, thousands of times.
        const std::string path = dir + "/mutant-" + std::to_string(i) + ".gguf";
        write_bytes(path, mutator.mutate(seed));
        harkwell_model * m = nullptr;
        const harkwell_status s = harkwell::load_model_file(path.c_str(), nullptr, &m, table());
        ASSERT_TRUE(allowed.contains(s)) << "seed " << kSeed << " iteration " << i << " status " << s;
        ASSERT_EQ(s == HARKWELL_OK, m != nullptr) << "iteration " << i;
        loaded += s == HARKWELL_OK;
        harkwell_model_free(m);
        std::filesystem::remove(path);
    }
    // Some mutants (a flipped bit in a value or a weight) still load: the smoke reaches the families.
    EXPECT_GT(loaded, 0);
}

TEST(FuzzSmoke, MutatedLegacyFilesEndInAStatus) {
    const std::string dir = scratch_dir("fuzz_bin");
    WhisperBinWriter writer;
    writer.tensors = {{"enc.w", 0, {4, 2}, 32}, {"enc.b", 1, {8}, 16}, {"dec.q", 8, {32}, 34}};
    const std::string seed = writer.bytes();
    test::Mutator mutator(kSeed + 1);
    LogCapture quiet;
    int parsed = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string path = dir + "/mutant-" + std::to_string(i) + ".bin";
        const std::string bytes = mutator.mutate(seed);
        write_bytes(path, bytes);
        harkwell::bin_loader::WhisperBinModel model;
        const harkwell_status s = harkwell::bin_loader::parse_whisper_bin(path.c_str(), model);
        ASSERT_TRUE(s == HARKWELL_OK || s == HARKWELL_ERR_GGUF_LOAD || s == HARKWELL_ERR_UNSUPPORTED_ARCH)
            << "seed " << kSeed + 1 << " iteration " << i << " status " << s;
        parsed += s == HARKWELL_OK;
        // Whatever the reader accepted lies inside the file.
        // And through the load entry's hand-over to the Whisper family, which refuses a file without its tensors.
        harkwell_model * m = nullptr;
        const harkwell_status entry = harkwell::load_model_file(path.c_str(), nullptr, &m, table());
        ASSERT_TRUE(entry == s || (s == HARKWELL_OK && entry == HARKWELL_ERR_GGUF_LOAD))
            << "iteration " << i << " reader " << s << " entry " << entry;
        harkwell_model_free(m);
        std::filesystem::remove(path);
        if (s != HARKWELL_OK) continue;
        for (const auto & t : model.tensors) ASSERT_LE(t.offset + t.nbytes, bytes.size()) << t.name;
    }
    EXPECT_GT(parsed, 0);
}

}  // namespace

/*
 * Saves float tensors to disk while a run goes on: an accepted dump becomes a raw .f32 file plus a
 * .json file with its shape and statistics. init() decides once per process whether dumping is on
 * and where it goes; before that, or with no directory set, the push, mark and dump calls have no
 * effect. dump_tensor() and dump_host_f32() check their input, then both hand plain host floats to
 * write_dump(). The threads share one State, whose settings stay fixed after init() and whose
 * prefix stack is locked. Rejected input and failed file writes end in a warning, with nothing
 * returned to the caller.
 */
#include "core/harkwell_debug.h"

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/env.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace harkwell::debug {
namespace {

// Runs on several sessions may start at once: the switch is read once, and the prefix stack (only used while
// dumping) has a lock.
struct State {
    std::once_flag once;
    // Lets enabled() ask whether init() has finished without entering call_once itself. The two
    // fields below are written before it is set and not changed afterwards, so they are read
    // without a lock.
    std::atomic<bool> initialized{false};
    bool enabled = false;
    std::string dump_dir;
    std::mutex prefix_mutex;
    // Only the last entry is put before a name; entries are not joined. After pushing "a." and
    // then "b.", a dump of "x" is written as "b.x".
    std::vector<std::string> prefixes;
};

State & state() {
    static State s;
    return s;
}

void warn(const char * format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char * format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("harkwell-debug: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// The name becomes part of a file name, so path separators and control characters are refused:
// "enc.out" passes, "enc/out" does not. The unsigned cast keeps UTF-8 bytes from 0x80 up from
// comparing as negative and being taken for control characters.
bool name_is_safe(const char * name) {
    if (name == nullptr || *name == '\0') return false;
    for (const char * p = name; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 32 || c == '/' || c == '\\') return false;
    }
    return true;
}

// JSON has no NaN or infinity, so those become null. Nine significant digits are enough to read
// the same float back: 0.1f is written as 0.100000001.
std::string number(float v) {
    if (!std::isfinite(v)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(v));
    return buf;
}

std::string json_string(const char * s) {
    std::string out = "\"";
    for (const char * p = s; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Writes the two files; `what` is "dump_tensor" or "dump_host_f32" for the messages.
void write_dump(const char * what, const char * name, const float * data, size_t n, const std::vector<int64_t> & shape,
                const char * stage) {
    // Both callers refuse empty data, so n is at least 1 and the mean's division is defined. If
    // every value is NaN, these infinities remain and number() writes them as null.
    float mn = std::numeric_limits<float>::infinity();
    float mx = -std::numeric_limits<float>::infinity();
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // Plain comparisons: a NaN never wins, and shows up in the mean instead.
        if (data[i] < mn) mn = data[i];
        if (data[i] > mx) mx = data[i];
        sum += data[i];
    }
    const auto mean = static_cast<float>(sum / static_cast<double>(n));

    State & s = state();
    std::string base;
    {
        // The lock covers only the copy of the prefix, so threads do not wait on each other's file
        // writes.
        std::lock_guard<std::mutex> lock(s.prefix_mutex);
        base = (s.prefixes.empty() ? std::string() : s.prefixes.back()) + name;
    }
    const std::string f32_path = s.dump_dir + "/" + base + ".f32";
    const std::string json_path = s.dump_dir + "/" + base + ".json";

    FILE * f = std::fopen(f32_path.c_str(), "wb");
    if (f == nullptr) {
        warn("%s(\"%s\"): cannot open %s for write", what, name, f32_path.c_str());
        return;
    }
    const bool wrote = std::fwrite(data, sizeof(float), n, f) == n;
    // Buffered data may reach the disk only at close, so its result counts as well as fwrite's. A
    // failure returns before the JSON is written.
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        warn("%s(\"%s\"): write failed for %s", what, name, f32_path.c_str());
        return;
    }

    // The JSON holds the bare name; the prefix appears only in the file names.
    std::string text = "{\n  \"name\": " + json_string(name) + ",\n";
    if (stage != nullptr && *stage != '\0') text += "  \"stage\": " + json_string(stage) + ",\n";
    text += "  \"shape\": [";
    for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
    text += "],\n  \"dtype\": \"f32\",\n  \"layout\": \"row-major\",\n";
    text += "  \"min\": " + number(mn) + ",\n  \"max\": " + number(mx) + ",\n  \"mean\": " + number(mean) + ",\n";
    text += "  \"source\": { \"kind\": \"cpp\" }\n}\n";
    FILE * j = std::fopen(json_path.c_str(), "w");
    if (j == nullptr) {
        warn("%s(\"%s\"): cannot open %s for write", what, name, json_path.c_str());
        return;
    }
    const bool jw = std::fwrite(text.data(), 1, text.size(), j) == text.size();
    // fclose stands first in the condition so that the file is closed even when the write fell
    // short.
    if (std::fclose(j) != 0 || !jw) warn("%s(\"%s\"): write failed for %s", what, name, json_path.c_str());
}

}  // namespace

bool init() {
    State & s = state();
    std::call_once(s.once, [&s] {
        if (const char * dir = env::str("HARKWELL_DUMP_DIR")) {
            s.dump_dir = dir;
            s.enabled = true;
            std::fprintf(stderr, "harkwell-debug: dumping tensors to %s\n", dir);
        }
        // Stored last, with release order: a thread that sees true through enabled()'s acquire
        // load also sees the directory and the switch set above.
        s.initialized.store(true, std::memory_order_release);
    });
    return s.enabled;
}

bool enabled() {
    const State & s = state();
    return s.initialized.load(std::memory_order_acquire) && s.enabled;
}
bool dump_all_blocks_requested() { return false; }
const char * dump_sub_blocks_spec() { return nullptr; }

void push_name_prefix(const char * prefix) {
    if (!enabled() || prefix == nullptr) return;
    std::lock_guard<std::mutex> lock(state().prefix_mutex);
    state().prefixes.emplace_back(prefix);
}

void pop_name_prefix() {
    if (!enabled()) return;
    std::lock_guard<std::mutex> lock(state().prefix_mutex);
    if (!state().prefixes.empty()) state().prefixes.pop_back();
}

// An output tensor's memory is not reused for later nodes by ggml's graph allocator, so this has
// to be called before the graph is allocated.
void mark_tensor_for_dump(ggml_tensor * tensor) {
    if (enabled() && tensor != nullptr) ggml_set_output(tensor);
}

void dump_tensor(const char * name, const ggml_tensor * t, const char * stage) {
    if (!enabled()) return;
    const char * shown = name != nullptr ? name : "(null)";
    if (t == nullptr) return warn("dump_tensor(\"%s\"): null tensor", shown);
    if (!name_is_safe(name)) return warn("dump_tensor: rejecting unsafe name \"%s\"", shown);
    if (t->type != GGML_TYPE_F32)
        return warn("dump_tensor(\"%s\"): only fp32 supported, got %s", name, ggml_type_name(t->type));
    const size_t nbytes = ggml_nbytes(t);
    if (nbytes == 0) return warn("dump_tensor(\"%s\"): tensor has 0 bytes", name);
    if (nbytes % sizeof(float) != 0)
        return warn("dump_tensor(\"%s\"): nbytes (%zu) not a multiple of sizeof(float)", name, nbytes);
    std::vector<float> host;
    // A tensor too large to copy costs only its dump: the failed allocation turns into a warning
    // and the run continues.
    try {
        host.resize(nbytes / sizeof(float));
    } catch (const std::bad_alloc &) {
        return warn("dump_tensor(\"%s\"): malloc failed for %zu bytes", name, nbytes);
    }
    // ggml aborts on a tensor without a buffer: read host tensors directly, refuse ones without data.
    if (t->buffer != nullptr) ggml_backend_tensor_get(t, host.data(), 0, nbytes);
    else if (t->data != nullptr) std::memcpy(host.data(), t->data, nbytes);
    else return warn("dump_tensor(\"%s\"): tensor has no data", name);
    std::vector<int64_t> shape;
    // Trailing dimensions of 1 are dropped and the rest reversed, because ggml puts the
    // fastest-varying dimension first and row-major order puts it last. ne [512, 100, 1, 1] has
    // rank 2 and gives [100, 512]; ne [8, 1, 3, 1] keeps its inner 1 and gives [3, 1, 8].
    const int rank = t->ne[3] != 1 ? 4 : t->ne[2] != 1 ? 3 : t->ne[1] != 1 ? 2 : 1;
    for (int d = rank - 1; d >= 0; --d) shape.push_back(t->ne[d]);
    write_dump("dump_tensor", name, host.data(), host.size(), shape, stage);
}

void dump_if(const ggml_tensor * t, const char * name, const char * stage) {
    if (t != nullptr) dump_tensor(name, t, stage);
}

void dump_if(const ggml_tensor * t, const char * stage) {
    if (t != nullptr) dump_tensor(ggml_get_name(t), t, stage);
}

void dump_blocks(const std::vector<ggml_tensor *> & outs, const char * side, const char * stage,
                 const std::function<bool(size_t)> & keep) {
    char name[64], block_stage[64];
    for (size_t i = 0; i < outs.size(); ++i) {
        // An empty `keep` lets every block through. Skipped blocks still use up their index, so
        // keeping 0 and 2 gives names numbered 0 and 2.
        if (keep && !keep(i)) continue;
        std::snprintf(name, sizeof name, "%s.block.%zu.out", side, i);
        std::snprintf(block_stage, sizeof block_stage, "%s.block%zu.out", stage, i);
        dump_if(outs[i], name, block_stage);
    }
}

// The shape is written in the order given, outermost dimension first, unlike the ggml order that
// dump_tensor() reverses. 100 rows of 512 values are shape {100, 512} with n_elem 51200.
void dump_host_f32(const char * name, const float * data, int64_t n_elem, const int64_t * shape, int rank,
                   const char * stage) {
    if (!enabled()) return;
    const char * shown = name != nullptr ? name : "(null)";
    if (data == nullptr || n_elem <= 0) return warn("dump_host_f32(\"%s\"): null data or zero elements", shown);
    if (!name_is_safe(name)) return warn("dump_host_f32: rejecting unsafe name \"%s\"", shown);
    if (shape == nullptr || rank < 1) return warn("dump_host_f32(\"%s\"): missing shape", name);
    long long product = 1;
    for (int i = 0; i < rank; ++i) {
        if (shape[i] < 1) return warn("dump_host_f32(\"%s\"): non-positive shape[%d]=%lld", name, i, (long long)shape[i]);
        // After an overflow the product stays negative, since the remaining factors are at least
        // 1, and so cannot match the positive n_elem below.
        if (__builtin_mul_overflow(product, static_cast<long long>(shape[i]), &product)) product = -1;
    }
    if (product != n_elem)
        return warn("dump_host_f32(\"%s\"): shape product %lld != n_elem %lld", name, product, (long long)n_elem);
    write_dump("dump_host_f32", name, data, static_cast<size_t>(n_elem), std::vector<int64_t>(shape, shape + rank),
               stage);
}

}  // namespace harkwell::debug

// Model files made by an attacker: fields ggml's reader would trust, data the file does not hold,
// and paths that are not files at all. Each must give status 4 with a line naming what is wrong,
// before anything reads, allocates or blocks on it (the asan preset runs these too).
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/bin_loader.h"
#include "core/gguf_check.h"
#include "core/loader.h"
#include "gguf.h"
#include "harkwell.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "support/test_arch.h"
#include "support/whisper_bin_writer.h"

using namespace harkwell::testing;

namespace {

// GGUF written byte by byte, so that every field can hold what ggml's own writer never would.
struct RawGguf {
    std::string b;
    RawGguf(int64_t n_tensors, int64_t n_kv) {
        b = "GGUF";
        u32(3).i64(n_tensors).i64(n_kv);
    }
    RawGguf & u32(uint32_t v) { return put(&v, 4); }
    RawGguf & i32(int32_t v) { return put(&v, 4); }
    RawGguf & i64(int64_t v) { return put(&v, 8); }
    RawGguf & str(const std::string & s) {
        i64(static_cast<int64_t>(s.size()));
        b += s;
        return *this;
    }
    RawGguf & kv_str(const std::string & k, const std::string & v) { return str(k).u32(GGUF_TYPE_STRING).str(v); }
    RawGguf & kv_u32(const std::string & k, uint32_t v) { return str(k).u32(GGUF_TYPE_UINT32).u32(v); }
    RawGguf & tensor(const std::string & name, std::vector<int64_t> ne, int32_t type, int64_t offset = 0) {
        str(name).u32(static_cast<uint32_t>(ne.size()));
        for (int64_t e : ne) i64(e);
        return i32(type).i64(offset);
    }
    // Pads to the data section and appends `n` data bytes.
    RawGguf & data(std::size_t n) {
        b.append((32 - b.size() % 32) % 32, '\0');
        b.append(n, '\x01');
        return *this;
    }
    RawGguf & put(const void * p, std::size_t n) {
        b.append(static_cast<const char *>(p), n);
        return *this;
    }
};

// The test family's key and weight around one damaged part.
RawGguf model_head(int64_t n_tensors, int64_t extra_kvs = 0) {
    RawGguf g(n_tensors, 2 + extra_kvs);
    g.kv_str("general.architecture", kArchName).kv_u32("stt.harkwell_test.n", 4);
    return g;
}

harkwell_status load(const std::string & path) {
    harkwell_model * m = reinterpret_cast<harkwell_model *>(0x1);
    const harkwell_status s = harkwell::load_model_file(path.c_str(), nullptr, &m, table());
    EXPECT_EQ(m, nullptr);
    if (m != nullptr) harkwell_model_free(m);
    return s;
}

TEST(HostileGguf, RefusedBeforeGgmlReadsOrAnyBufferIsSized) {
    const std::string dir = scratch_dir("hostile_gguf");
    const struct {
        const char * name;
        std::string bytes;
        const char * message;
    } cases[] = {
        // 4294967295 F32 values: a 16 GiB weight buffer for a file of a few hundred bytes.
        {"unclaimed 16 GiB tensor",
         model_head(1).tensor("test.weight", {4294967295}, GGML_TYPE_F32).data(16).b,
         "gguf check: tensor \"test.weight\" data (offset 0, 17179869180 bytes) lies outside the file's 16 data bytes"},
        {"tensor data past the end",
         model_head(1).tensor("test.weight", {4}, GGML_TYPE_F32, 32).data(16).b,
         "gguf check: tensor \"test.weight\" data (offset 32, 16 bytes) lies outside the file's 16 data bytes"},
        {"value type outside the enum",
         model_head(0, 1).str("x").u32(0x7fffffff).u32(0).b,
         "gguf check: key \"x\" has value type 2147483647, expected one of 0..12"},
        {"array element type outside the enum",
         model_head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(77).i64(1).u32(0).b,
         "gguf check: key \"x\" has array element type 77, expected a GGUF scalar or string type"},
        {"array of arrays", model_head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_ARRAY).i64(0).b,
         "gguf check: key \"x\" has array element type 9"},
        {"array longer than the file", model_head(0, 1).str("x").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT64).i64(1ll << 40).b,
         "gguf check: key \"x\" claims 1099511627776 elements beyond the file's end"},
        {"element count overflows", model_head(1).tensor("w", {1ll << 32, 1ll << 32, 1ll << 32}, GGML_TYPE_F32).data(0).b,
         "gguf check: tensor \"w\" extents (4294967296, 4294967296, 4294967296, 1) overflow the element count"},
        {"partial product overflows before a zero",
         model_head(1).tensor("w", {1ll << 40, 1ll << 40, 0}, GGML_TYPE_F32).data(0).b,
         "gguf check: tensor \"w\" extents (1099511627776, 1099511627776, 0, 1) overflow the element count"},
        {"tensor type outside ggml's", model_head(1).tensor("w", {4}, 1000).data(16).b,
         "gguf check: tensor \"w\" has type 1000, expected 0..42"},
        {"negative extent", model_head(1).tensor("w", {-4}, GGML_TYPE_F32).data(16).b,
         "gguf check: tensor \"w\" has ne[0]=-4, expected >= 0"},
        {"alignment not a power of two", model_head(0, 1).kv_u32("general.alignment", 24).b,
         "gguf check: key \"general.alignment\" is 24, expected a power of two"},
        {"too many keys", RawGguf(0, 5000).b, "gguf check: 5000 keys, expected 0..4096"},
        {"too many tensors", RawGguf(20000, 0).b, "gguf check: 20000 tensors, expected 0..16384"},
        {"truncated key", model_head(0, 1).str("x").b, "gguf check: key 2 is truncated"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name + ".gguf";
        write_bytes(path, c.bytes);
        LogCapture logs;
        EXPECT_EQ(load(path), HARKWELL_ERR_GGUF_LOAD);
        EXPECT_TRUE(logs.has(c.message)) << logs.dump();
    }
    // The same layout with its data present loads: the walk refuses only what is wrong.
    const std::string sound = dir + "/sound.gguf";
    write_bytes(sound, model_head(1).tensor("test.weight", {4}, GGML_TYPE_F32).data(16).b);
    harkwell_model * m = nullptr;
    ASSERT_EQ(harkwell::load_model_file(sound.c_str(), nullptr, &m, table()), HARKWELL_OK);
    harkwell_model_free(m);
}

// Loads `path` on another thread; a load that blocks is released by writing to the FIFO so the test
// fails instead of hanging.
harkwell_status load_without_hanging(const std::string & path) {
    auto done = std::async(std::launch::async, [&] { return load(path); });
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        ADD_FAILURE() << "the load blocked on " << path;
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    }
    return done.get();
}

TEST(HostileGguf, OnlyRegularFilesAreOpened) {
    const std::string dir = scratch_dir("hostile_paths");
    const std::string fifo = dir + "/model.gguf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    LogCapture logs;
    EXPECT_EQ(load_without_hanging(fifo), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.has("harkwell_model_load_file: " + fifo + " is not a regular file")) << logs.dump();

    EXPECT_EQ(load(dir), HARKWELL_ERR_GGUF_LOAD);  // a directory
    EXPECT_TRUE(logs.has("harkwell_model_load_file: " + dir + " is not a regular file")) << logs.dump();

    // The inner readers refuse on their own, whoever calls them.
    EXPECT_EQ(harkwell::check_gguf_file(fifo.c_str()), HARKWELL_ERR_GGUF_LOAD);
    harkwell::Loader loader;
    EXPECT_EQ(loader.open(fifo.c_str()), HARKWELL_ERR_GGUF_LOAD);
    harkwell::bin_loader::WhisperBinModel bin;
    EXPECT_EQ(harkwell::bin_loader::parse_whisper_bin(fifo.c_str(), bin), HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(logs.has("whisper-bin: " + fifo + " is not a regular file")) << logs.dump();

    // A link to a regular file is followed.
    const std::string target = dir + "/real.gguf";
    write_bytes(target, model_head(0).b);
    const std::string link = dir + "/link.gguf";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    harkwell_model * m = nullptr;
    ASSERT_EQ(harkwell::load_model_file(link.c_str(), nullptr, &m, table()), HARKWELL_OK);
    harkwell_model_free(m);
}

}  // namespace

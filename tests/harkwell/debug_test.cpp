// Flash-attention overrides and tensor dumps. Dumping is decided once per process, so every dump test
// runs in a re-executed child with its own environment.
#include <cmath>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "core/env.h"
#include "core/harkwell_debug.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/gguf_writer.h"

namespace debug_test {

using namespace harkwell::testing;

namespace {

// A null value removes the variable, which keeps "unset" apart from "set to empty"; the table
// below tests both.
void set_env(const char * name, const char * value) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
}

TEST(FlashOverrides, ForceWinsAndZeroIsOff) {
    const struct {
        const char * no_flash;
        const char * force_flash;
        bool start;
        bool want;
    } rows[] = {
        {nullptr, nullptr, true, true},  {"1", nullptr, true, false}, {"0", nullptr, true, true},
        {"", nullptr, true, true},       {nullptr, "1", false, true}, {"1", "1", false, true},
        {nullptr, "0", false, false},
    };
    // Both variables are set or removed for each row, so no row inherits from the one before.
    for (const auto & r : rows) {
        set_env("HARKWELL_NO_FLASH", r.no_flash);
        set_env("HARKWELL_FORCE_FLASH", r.force_flash);
        // The two flags start equal and must end equal, since an override applies to both.
        bool a = r.start, b = r.start;
        harkwell::flash::apply_env_overrides(a, b);
        EXPECT_EQ(b, r.want);
        EXPECT_EQ(a, r.want) << (r.no_flash ? r.no_flash : "-") << "/" << (r.force_flash ? r.force_flash : "-");
    }
    // The environment belongs to the whole process, so it is restored for the tests that follow.
    set_env("HARKWELL_NO_FLASH", nullptr);
    set_env("HARKWELL_FORCE_FLASH", nullptr);
    EXPECT_EQ(harkwell::env::str("HARKWELL_NO_FLASH"), nullptr);
}

class Dumps : public ::testing::Test {
protected:
    // The threadsafe style starts the test program anew for each child instead of only forking, so
    // the child has not yet made its dump decision. It runs the test again from its first line up
    // to the EXPECT_EXIT.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs `body` in a child with HARKWELL_DUMP_DIR=dir; the child exits 0 when every check held.
template <class Body> void in_child(const std::string & dir, Body body) {
    // The parent sees only the exit code and the files: variables changed inside the body are
    // lost. File checks therefore come after this call, in the parent.
    EXPECT_EXIT(
        {
            setenv("HARKWELL_DUMP_DIR", dir.c_str(), 1);
            std::exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Dumps, EmptyDirectoryLeavesDumpingOff) {
    EXPECT_EXIT(
        {
            setenv("HARKWELL_DUMP_DIR", "", 1);
            const bool on = harkwell::debug::init();
            std::exit(on || harkwell::debug::enabled() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Dumps, HostArrayFilesAndSidecar) {
    const std::string dir = scratch_dir("dump_host");
    in_child(dir, [&] {
        if (!harkwell::debug::init()) return false;
        const float data[3] = {1, 2, 6};
        const int64_t shape[1] = {3};
        // The prefix goes into the file names but not into the "name" entry of the sidecar, which
        // stays "mel".
        harkwell::debug::push_name_prefix("enc.");
        harkwell::debug::dump_host_f32("mel", data, 3, shape, 1, "frontend");
        harkwell::debug::pop_name_prefix();
        return true;
    });
    // Three floats of 4 bytes. The mean below is (1 + 2 + 6) / 3 = 3.
    EXPECT_EQ(read_file(dir + "/enc.mel.f32").size(), 12u);
    EXPECT_EQ(read_file(dir + "/enc.mel.json"),
              "{\n"
              "  \"name\": \"mel\",\n"
              "  \"stage\": \"frontend\",\n"
              "  \"shape\": [3],\n"
              "  \"dtype\": \"f32\",\n"
              "  \"layout\": \"row-major\",\n"
              "  \"min\": 1,\n"
              "  \"max\": 6,\n"
              "  \"mean\": 3,\n"
              "  \"source\": { \"kind\": \"cpp\" }\n"
              "}\n");
}

TEST_F(Dumps, TensorShapeOutermostFirstAndNanMean) {
    const std::string dir = scratch_dir("dump_tensor");
    in_child(dir, [&] {
        if (!harkwell::debug::init()) return false;
        ggml_init_params p{1 << 16, nullptr, false};
        ggml_context * ctx = ggml_init(p);
        // ggml lists the innermost extent first. The dump reverses the order and drops the outer
        // 1, so 5, 1, 2, 1 becomes [2, 1, 5]; the 1 in the middle stays.
        ggml_tensor * t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 1, 2, 1);
        auto * d = static_cast<float *>(t->data);
        for (int i = 0; i < 10; ++i) d[i] = static_cast<float>(i);
        // One NaN spoils the mean, which is written as null because JSON has no NaN, while the
        // maximum skips it and is still 9.
        d[3] = std::nanf("");
        harkwell::debug::dump_tensor("x", t, nullptr);
        ggml_free(ctx);
        return true;
    });
    const std::string json = read_file(dir + "/x.json");
    EXPECT_NE(json.find("  \"shape\": [2, 1, 5],\n"), std::string::npos) << json;
    EXPECT_EQ(json.find("\"stage\""), std::string::npos) << json;
    EXPECT_NE(json.find("  \"mean\": null,\n"), std::string::npos) << json;
    EXPECT_NE(json.find("  \"max\": 9,\n"), std::string::npos) << json;
}

void dump_refused_cases(const std::string & dir) {
    setenv("HARKWELL_DUMP_DIR", dir.c_str(), 1);
    harkwell::debug::init();
    const float data[4] = {1, 2, 3, 4};
    // The product is 3 for 4 elements. The first call has this shape too, but only its name is
    // reported, so the name is checked first.
    const int64_t bad_shape[2] = {3, 1};
    harkwell::debug::dump_host_f32("a/b", data, 4, bad_shape, 2, nullptr);
    harkwell::debug::dump_host_f32("ok", data, 4, bad_shape, 2, nullptr);
    std::exit(0);
}

TEST_F(Dumps, UnsafeNamesAndBadShapesAreRefused) {
    const std::string dir = scratch_dir("dump_refused");
    // The expected text is a regular expression over stderr, hence the escaped parentheses, and it
    // also fixes the order of the two messages.
    EXPECT_EXIT(dump_refused_cases(dir), ::testing::ExitedWithCode(0),
                "harkwell-debug: dump_host_f32: rejecting unsafe name \"a/b\"\n"
                "harkwell-debug: dump_host_f32\\(\"ok\"\\): shape product 3 != n_elem 4");
    // A refused dump must leave no sidecar content behind.
    EXPECT_TRUE(read_file(dir + "/ok.json").empty());
}

}  // namespace

}  // namespace debug_test

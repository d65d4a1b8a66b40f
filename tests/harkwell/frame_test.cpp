// Status texts, record init values, the extension check and the log channel.
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/log.h"
#include "ggml.h"
#include "harkwell.h"
#include "support/log_capture.h"

namespace frame_test {

using harkwell::testing::LogCapture;

namespace {

// 18 is the last known code and 0 the first, so 19 and -1 lie one step past either end. Both must
// give the fallback text, which means the lookup has to check its range on both sides. A new
// status code moves the upper bound and breaks the 19 row.
TEST(StatusText, KnownCodesAndOutOfRange) {
    const struct {
        harkwell_status status;
        const char * text;
    } rows[] = {
        {0, "ok"},
        {4, "gguf load error"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "unknown status"},
        {-1, "unknown status"},
    };
    for (const auto & r : rows) EXPECT_STREQ(harkwell_status_string(r.status), r.text) << "status " << r.status;
    EXPECT_STREQ(harkwell_version(), "0.2.3");
}

TEST(RecordInit, SizesAndInitValues) {
    harkwell_run_params run;
    // Filling the record with 0xAB first makes a field that the init function skips show up as
    // garbage instead of passing as a lucky zero.
    std::memset(&run, 0xAB, sizeof run);
    harkwell_run_params_init(&run);
    // The sizes are literals, not sizeof expressions, so a field added to or dropped from a public
    // record fails here even when everything still compiles.
    EXPECT_EQ(run.struct_size, 88u);
    EXPECT_EQ(run.max_new_tokens, 0);
    EXPECT_EQ(run.abort_callback, nullptr);
    EXPECT_EQ(run.timestamps, 1);
    EXPECT_EQ(run.family_option, -1);
    EXPECT_EQ(run.task, 0);
    EXPECT_EQ(run.language, nullptr);
    EXPECT_EQ(run.ext, nullptr);

    harkwell_segment seg;
    harkwell_segment_init(&seg);
    harkwell_device_info dev;
    harkwell_device_info_init(&dev);
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    harkwell_session_params sp;
    harkwell_session_params_init(&sp);
    EXPECT_EQ(seg.struct_size, 56u);
    EXPECT_EQ(dev.struct_size, 64u);
    EXPECT_EQ(caps.struct_size, 56u);
    EXPECT_EQ(sp.struct_size, 24u);
    harkwell_run_params_init(nullptr);  // ignored, must not crash
}

TEST(RecordInit, WhisperExtensionBytes) {
    harkwell_whisper_run_ext ext;
    std::memset(&ext, 0xCD, sizeof ext);
    harkwell_whisper_run_ext_init(&ext);
    const auto * b = reinterpret_cast<const unsigned char *>(&ext);
    // Reading by byte offset checks where each value sits in the record, which a check by field
    // name would miss if two fields changed places. The memcpy keeps the read valid for any
    // alignment.
    auto i32_at = [&](int off) { int32_t v; std::memcpy(&v, b + off, 4); return v; };
    auto f32_at = [&](int off) { float v; std::memcpy(&v, b + off, 4); return v; };
    EXPECT_EQ(ext.header.struct_size, 80u);
    EXPECT_EQ(i32_at(48), 223);
    EXPECT_FLOAT_EQ(f32_at(56), 0.2f);
    EXPECT_FLOAT_EQ(f32_at(60), 2.4f);
    EXPECT_FLOAT_EQ(f32_at(64), -1.0f);
    EXPECT_FLOAT_EQ(f32_at(68), 0.6f);
    EXPECT_EQ(i32_at(72), 0) << "seed";
    EXPECT_FLOAT_EQ(f32_at(76), 1.0f);
    // The header takes bytes 0 to 15, so this loop covers everything between it and the first
    // non-zero default at byte 48.
    for (int off = 16; off < 48; ++off) EXPECT_EQ(b[off], 0) << "byte " << off;
    EXPECT_EQ(i32_at(52), 0) << "temperature 0.0";
    // The record validates against its own family's check once initialised.
    EXPECT_EQ(harkwell_ext_check(&ext, HARKWELL_EXT_WHRN, 80), HARKWELL_OK);

    harkwell_sortformer_stream_ext sf;
    harkwell_sortformer_stream_ext_init(&sf);
    EXPECT_EQ(sf.header.struct_size, 24u);
    EXPECT_EQ(sf.mode, 0u);
    EXPECT_EQ(harkwell_ext_check(&sf, HARKWELL_EXT_SFST, 24), HARKWELL_OK);
}

TEST(ExtCheck, OrderOfChecks) {
    const struct {
        uint64_t size;
        uint32_t kind;
        uint64_t min;
        harkwell_status want;
    } rows[] = {
        {8, 0x11111111u, 80, 14},          // size below the header beats a wrong kind
        {16, 0x11111111u, 16, 1},          // wrong kind
        {40, HARKWELL_EXT_WHRN, 80, 14},   // right kind, too short for the family
        {80, HARKWELL_EXT_WHRN, 80, 0},
    };
    // The kind asked for stays HARKWELL_EXT_WHRN while the record's own size and kind vary. In the
    // first row both are wrong and 14 must win over 1, because a record shorter than its header
    // has no kind that can be read.
    for (const auto & r : rows) {
        harkwell_ext_header h{r.size, r.kind, 0};
        EXPECT_EQ(harkwell_ext_check(&h, HARKWELL_EXT_WHRN, r.min), r.want) << "size " << r.size << " min " << r.min;
    }
    // A null extension means that none was passed, so it is accepted before any size or kind is
    // looked at.
    EXPECT_EQ(harkwell_ext_check(nullptr, HARKWELL_EXT_WHRN, 80), 0);
}

TEST(LogChannel, LongLineIsCutTo1023Characters) {
    LogCapture logs;
    const std::string long_text(2000, 'x');
    harkwell::log_msg(HARKWELL_LOG_INFO, "%s", long_text.c_str());
    // The 2000 characters arrive as one line of 1023; the remaining 977 are dropped, not sent on
    // as a second line.
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].second.size(), 1023u);
    EXPECT_EQ(logs.lines()[0].first, HARKWELL_LOG_INFO);
}

TEST(LogChannel, GgmlLinesLoseOneNewlineAndMapLevels) {
    LogCapture logs;
    ggml_log_callback cb = nullptr;
    void * ud = nullptr;
    // Fetching the callback installed in ggml and calling it directly lets the test choose exact
    // levels and texts without having to provoke ggml into logging.
    ggml_log_get(&cb, &ud);
    ASSERT_NE(cb, nullptr);
    cb(GGML_LOG_LEVEL_WARN, "two newlines\n\n", ud);
    cb(GGML_LOG_LEVEL_DEBUG, "debug\n", ud);
    cb(GGML_LOG_LEVEL_ERROR, nullptr, ud);  // ignored
    cb(static_cast<ggml_log_level>(9), "odd level", ud);
    // Four calls give three lines, since the null text adds none. Level 9, which ggml does not
    // define, comes out as INFO.
    ASSERT_EQ(logs.lines().size(), 3u) << logs.dump();
    EXPECT_EQ(logs.lines()[0], std::make_pair(int(HARKWELL_LOG_WARN), std::string("two newlines\n")));
    EXPECT_EQ(logs.lines()[1], std::make_pair(int(HARKWELL_LOG_DEBUG), std::string("debug")));
    EXPECT_EQ(logs.lines()[2].first, HARKWELL_LOG_INFO);
}

TEST(LogChannel, NullCallbackSilencesLibraryAndGgml) {
    // An explicit null means silence, unlike a callback that was never set, which writes to
    // standard error.
    harkwell_log_set(nullptr, nullptr);
    testing::internal::CaptureStderr();
    harkwell::log_msg(HARKWELL_LOG_ERROR, "should not appear");
    ggml_log_callback cb = nullptr;
    void * ud = nullptr;
    ggml_log_get(&cb, &ud);
    cb(GGML_LOG_LEVEL_ERROR, "nor this\n", ud);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogChannel, ThrowingCallbackIsContained) {
    harkwell_log_set([](harkwell_log_level, const char *, void *) { throw std::runtime_error("no"); }, nullptr);
    testing::internal::CaptureStderr();
    harkwell::log_msg(HARKWELL_LOG_WARN, "payload %d", 7);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "harkwell: log callback threw; message dropped: payload 7\n");
    // The callback is process-wide, so the throwing one must not stay behind for later tests.
    harkwell_log_set(nullptr, nullptr);
}

TEST(LogChannel, UnsetCallbackWritesToStandardError) {
    // Runs in a re-executed child so the process-wide "never set" state is fresh.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child ends itself with code 0, so a crash while logging would show as another exit
    // status. The pattern is matched against the child's standard error.
    EXPECT_EXIT(
        {
            harkwell::log_msg(HARKWELL_LOG_INFO, "to stderr %s", "ok");
            std::exit(0);
        },
        testing::ExitedWithCode(0), "to stderr ok");
}

}  // namespace

}  // namespace frame_test

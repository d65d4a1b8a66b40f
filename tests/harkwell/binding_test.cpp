// The owning C++ layer: error kinds and texts, version gate, text checks, transcripts of complete, aborted
// and truncated runs, extension records and log forwarding.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/arch.h"
#include "harkwell_cpp/backend.h"
#include "harkwell_cpp/error.h"
#include "harkwell_cpp/family.h"
#include "harkwell_cpp/logging.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "harkwell_cpp/text.h"
#include "harkwell_cpp/version.h"
#include "support/gguf_writer.h"
#include "support/test_arch.h"

namespace hc = harkwell_cpp;
using hc::error::Kind;

namespace {

const std::vector<float> kSamples(160, 0.0f);

// The script is put in place before the raw model is wrapped. A test that wants to change it
// afterwards goes through test_raw, and the sessions already open see the change.
hc::model::Model test_model(harkwell::testing::Script script = {}) {
    auto * raw = harkwell::testing::make_model();
    raw->script = std::move(script);
    return hc::model::Model::adopt(raw);
}

// The cast is unchecked, so this is valid only for models made by test_model, not for one loaded
// from a file.
harkwell::testing::TestModel & test_raw(const hc::model::Model & m) {
    return *static_cast<harkwell::testing::TestModel *>(m.raw());
}

// The text is built from a prefix for the kind, the operation, the status text and the number.
// Several statuses may share a kind, as 1 and 9 do, so the number is what still tells them apart.
// An unknown status falls back to Kind::Other, which has no prefix.
TEST(BindingErrors, KindsAndTextsFromStatuses) {
    const struct {
        int32_t status;
        Kind kind;
        const char * text;
    } rows[] = {
        {1, Kind::InvalidArgument, "invalid argument: op: invalid argument (status 1)"},
        {9, Kind::InvalidArgument, "invalid argument: op: sample rate mismatch (status 9)"},
        {2, Kind::NotImplemented, "not implemented by this model: op: not implemented (status 2)"},
        {5, Kind::ModelLoadFailed, "model load failed: op: unsupported architecture (status 5)"},
        {7, Kind::OutOfMemory, "out of memory: op: out of memory (status 7)"},
        {8, Kind::Backend, "backend error: op: backend error (status 8)"},
        {12, Kind::Unsupported, "unsupported request: op: unsupported timestamp granularity (status 12)"},
        {16, Kind::Unsupported, "unsupported request: op: model does not support runtime ITN control (reserved; not currently returned) (status 16)"},
        {14, Kind::StructSize, "ABI struct-size mismatch: op: caller-owned struct missing or has bad struct_size (status 14)"},
        {17, Kind::InputTooLong, "input too long: op: input audio too long for model context (status 17)"},
        {13, Kind::Aborted, "operation aborted: op: aborted by callback (status 13)"},
        {99, Kind::Other, "op: unknown status (status 99)"},
    };
    for (const auto & r : rows) {
        const auto e = hc::error::error_for_status(r.status, "op");
        EXPECT_EQ(e.kind(), r.kind) << r.status;
        EXPECT_EQ(e.text(), r.text) << r.status;
    }
    // Without an operation the message starts at the status text. message() also leaves out the
    // kind prefix that text() adds.
    EXPECT_EQ(hc::error::error_for_status(3).message(), "file not found (status 3)");
    // These two kinds are absent from the status table and are built directly, which checks their
    // prefixes.
    EXPECT_EQ(hc::error::Error(Kind::ModelBusy, "x").text(), "model busy: x");
    EXPECT_EQ(hc::error::Error(Kind::VersionMismatch, "x").text(), "native library version mismatch: x");
}

TEST(BindingLoad, InteriorNulNeverReachesTheLibrary) {
    harkwell_log_set(nullptr, nullptr);
    // The explicit length is needed, because constructing from the literal alone would stop at the
    // NUL. "/tmp/a" fills positions 0 to 5, so the reported position is 6, counted from zero.
    auto r = hc::model::Model::load(std::string("/tmp/a\0b.gguf", 13));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InteriorNul);
    EXPECT_EQ(r.error().text(), "string contains an interior NUL byte: nul byte found in provided data at position: 6");
}

TEST(BindingLoad, MissingFileAndSoundFile) {
    const std::string dir = harkwell::testing::scratch_dir("binding_load");
    auto missing = hc::model::Model::load(dir + "/absent.gguf");
    ASSERT_FALSE(missing);
    // A missing file has a kind of its own, so callers can tell it from a file that was found but
    // refused, which is ModelLoadFailed below.
    EXPECT_EQ(missing.error().kind(), Kind::ModelFileNotFound);
    EXPECT_EQ(missing.error().message(), "load " + dir + "/absent.gguf: file not found (status 3)");

    // A file naming a family but holding none of its keys: the family's refusal, reported as a failed load.
    const std::string path = dir + "/bare.gguf";
    harkwell::testing::GgufWriter().str("general.architecture", "whisper").write(path);
    auto bare = hc::model::Model::load(path, HARKWELL_BACKEND_CPU);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind(), Kind::ModelLoadFailed);
}

// Only the leading three numbers are compared. Whatever follows them is ignored, whether "-beta",
// "rc1" or a lone dot, but all three must be there: "0.2" and the empty string fail.
TEST(BindingVersion, BaseVersionsMustMatch) {
    const struct {
        const char * loaded;
        bool ok;
    } rows[] = {{"0.2.3", true}, {"0.2.3-beta", true}, {"0.2.3rc1", true}, {"0.2.3.", true},
                {"0.2.4", false}, {"0.2", false}, {"1.2.3", false}, {"", false}};
    for (const auto & r : rows) EXPECT_EQ(hc::version::check_compatible(r.loaded).has_value(), r.ok) << r.loaded;
    // The comparison drops the suffix, yet the message quotes the loaded version in full, so the
    // user sees what was really found.
    const auto e = hc::version::check_compatible("0.2.4-x").error();
    EXPECT_EQ(e.kind(), Kind::VersionMismatch);
    EXPECT_EQ(e.message(),
              "loaded harkwell library is 0.2.4-x, but these bindings were generated for 0.2.3 (base versions must "
              "match pre-1.0)");
    // The rows above pass version strings in by hand; this call checks the library the test is
    // linked with.
    EXPECT_TRUE(hc::version::ensure_compatible());
}

TEST(BindingRun, CompleteTranscript) {
    auto model = test_model();
    auto session = model.session();
    // session() returns a result that may hold an error, so it is tested before it is
    // dereferenced. run() below follows the same pattern.
    ASSERT_TRUE(session) << session.error().text();
    auto t = session->run(kSamples);
    ASSERT_TRUE(t) << t.error().text();
    // The expected values come from the default script of the test model. They cover each list of
    // the transcript, so a list that is not copied shows up as a wrong size.
    EXPECT_EQ(t->full_text, "hello world");
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].speaker, 1);
    ASSERT_EQ(t->words.size(), 2u);
    EXPECT_EQ(t->words[1].text, "world");
    ASSERT_EQ(t->tokens.size(), 2u);
    EXPECT_EQ(t->tokens[1].id, 8);
    EXPECT_EQ(t->speaker_segments.size(), 1u);
    EXPECT_EQ(t->detected_language, std::optional<std::string>("en"));
    EXPECT_EQ(t->timestamps, 2);
    EXPECT_FLOAT_EQ(t->frontend_ms, 1.5f);
    EXPECT_EQ(model.arch(), "harkwell_test");
    EXPECT_TRUE(model.supports(3));
    EXPECT_EQ(model.capabilities().sample_rate, 16000u);
}

TEST(BindingRun, TextWithZeroBytesIsCopiedWhole) {
    harkwell::testing::Script script;
    // The length 8 takes in the last written NUL as well, so both an inner and a trailing zero
    // byte are tested.
    script.text = std::string("one\0two\0", 8);
    auto model = test_model(script);
    auto session = model.session();
    ASSERT_TRUE(session) << session.error().text();
    auto t = session->run(kSamples);
    ASSERT_TRUE(t) << t.error().text();
    // Each zero byte becomes U+FFFD, three bytes in UTF-8, so 8 bytes grow to 12. Text read as a C
    // string would end at "one".
    EXPECT_EQ(t->full_text, "one\xEF\xBF\xBDtwo\xEF\xBF\xBD");
    EXPECT_EQ(t->raw_text, t->full_text);
    ASSERT_EQ(t->segments.size(), 1u);
    EXPECT_EQ(t->segments[0].text, t->full_text);
}

// A truncated or aborted run is an error, but the error carries what was decoded so far, so the
// caller does not lose it.
TEST(BindingRun, TruncatedAndAbortedRunsCarryThePartialTranscript) {
    harkwell::testing::Script script;
    script.truncate = true;
    script.text = "partial words";
    auto model = test_model(script);
    auto session = model.session();
    ASSERT_TRUE(session);
    auto t = session->run(kSamples);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), Kind::Truncated);
    EXPECT_EQ(t.error().text(),
              "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
              "before end-of-stream (status 18)");
    ASSERT_NE(t.error().partial(), nullptr);
    EXPECT_EQ(t.error().partial()->full_text, "partial words");

    // Truncation is switched off so that the second run can fail only through the abort callback.
    test_raw(model).script.truncate = false;
    // The callback asks to stop at its first call, before any text exists. The partial transcript
    // is then present but empty, which differs from the null one of an error made from a bare
    // status below.
    session->raw()->abort_callback = [](void *) { return true; };
    auto a = session->run(kSamples);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().kind(), Kind::Aborted);
    ASSERT_NE(a.error().partial(), nullptr);
    EXPECT_EQ(a.error().partial()->full_text, "");

    auto other = hc::error::error_for_status(17, "run");
    EXPECT_EQ(other.partial(), nullptr);
}

// Requests are refused in the binding, and the model's run counter proves it: it is still 0 after
// the first two refusals and exactly 1 after the single accepted run at the end.
TEST(BindingRun, OptionsAreCheckedBeforeTheLibrary) {
    auto model = test_model();
    test_raw(model).set_languages({"en"});
    auto session = model.session();
    ASSERT_TRUE(session);

    hc::session::RunOptions o;
    o.language = "fr";
    auto r = session->run(kSamples, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Unsupported);

    // This string is not a listed language either, yet the error is InteriorNul, so the NUL check
    // comes before the language lookup.
    o.language = std::string("e\0n", 3);
    r = session->run(kSamples, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::InteriorNul);
    EXPECT_EQ(test_raw(model).runs, 0);

    o.language.reset();
    // Only 160 samples exist behind this span, so it must be refused from its length alone, before
    // any sample is read. 2^31 is one more than the largest 32-bit signed value.
    const std::span<const float> huge(kSamples.data(), std::size_t{1} << 31);
    r = session->run(huge, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid argument: length 2147483648 exceeds i32::MAX");

    // The flag is set by hand to stand for an open stream. Clearing it is enough to let the same
    // session run again, so the refusal leaves no lasting state.
    model.inner().stream_active = true;
    r = session->run(kSamples, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "model busy: a stream is active on this model; finish or drop it before run()");
    model.inner().stream_active = false;
    EXPECT_TRUE(session->run(kSamples, o));
    EXPECT_EQ(test_raw(model).runs, 1);
}

TEST(BindingRun, LimitsOfTheSession) {
    auto model = test_model();
    auto & raw = test_raw(model);
    raw.has_ctx_limits = true;
    raw.ctx_tokens = 2048;
    raw.prompt_reserve = 48;
    raw.output_reserve = 256;
    raw.ms_per_audio_token = 40;
    auto session = model.session();
    ASSERT_TRUE(session);
    auto lim = session->limits();
    ASSERT_TRUE(lim);
    EXPECT_EQ(lim->n_ctx, 2048);
    // The audio gets what the context leaves after both reserves: 2048 - 48 - 256 = 1744 tokens,
    // at 40 ms each 69760 ms.
    EXPECT_EQ(lim->max_audio_ms, 69760);
}

TEST(BindingExtensions, WhisperOptionsLandInTheirPlaces) {
    hc::family::WhisperOptions w;
    w.initial_prompt = "glossary";
    w.prompt_tokens = std::vector<int32_t>{7, 8, 9};
    w.prompt_condition = HARKWELL_WHISPER_PROMPT_ALL_SEGMENTS;
    w.condition_on_prev_tokens = true;
    w.max_prompt_tokens = 100;
    w.temperature = 0.25f;
    w.seed = 0xDEADBEEFu;
    w.max_initial_timestamp = 0.5f;
    auto raw = hc::family::RunExtRaw::build(w);
    ASSERT_TRUE(raw);
    // Fields are read by byte offset and not through the struct, so the test pins the binary
    // layout the C side relies on. memcpy gives each value its own type without alignment or
    // aliasing trouble. The offsets assume 8-byte pointers.
    const auto * b = static_cast<const unsigned char *>(raw->ptr());
    const char * prompt;
    std::memcpy(&prompt, b + 16, sizeof prompt);
    EXPECT_STREQ(prompt, "glossary");
    const int32_t * ids;
    std::memcpy(&ids, b + 24, sizeof ids);
    uint64_t n_ids;
    std::memcpy(&n_ids, b + 32, sizeof n_ids);
    // Stops here if the count is wrong, because ids[2] may only be read when there are three
    // entries.
    ASSERT_EQ(n_ids, 3u);
    EXPECT_EQ(ids[2], 9);
    EXPECT_EQ(b[44], 1);
    int32_t i;
    uint32_t u;
    float f;
    std::memcpy(&i, b + 40, 4);
    EXPECT_EQ(i, 1);
    std::memcpy(&i, b + 48, 4);
    EXPECT_EQ(i, 100);
    // Each override lands with its own type: a float at 52, an unsigned seed at 72.
    std::memcpy(&f, b + 52, 4);
    EXPECT_EQ(f, 0.25f);
    std::memcpy(&u, b + 72, 4);
    EXPECT_EQ(u, 0xDEADBEEFu);
    std::memcpy(&f, b + 76, 4);
    EXPECT_EQ(f, 0.5f);
    // The temperature increment was not set above. Finding 2.4 here shows that build starts from
    // initialized defaults and overwrites only the options given.
    std::memcpy(&f, b + 60, 4);
    EXPECT_FLOAT_EQ(f, 2.4f) << "values not given keep their init value";
    // The last field read starts at 76 and takes 4 bytes, which gives the size of 80 that the
    // library checks together with the kind tag.
    EXPECT_EQ(harkwell_ext_check(raw->ptr(), HARKWELL_EXT_WHRN, 80), HARKWELL_OK);

    hc::family::WhisperOptions bad;
    bad.initial_prompt = std::string("a\0b", 3);
    EXPECT_EQ(hc::family::RunExtRaw::build(bad).error().kind(), Kind::InteriorNul);

    // Default selects the same mode as Mode0, so its row would pass for an untouched zero as well;
    // the Mode3 row shows that the preset is really written.
    const struct {
        hc::family::SortformerPreset preset;
        uint32_t mode;
    } rows[] = {{hc::family::SortformerPreset::Mode0, 0}, {hc::family::SortformerPreset::Mode3, 3},
                {hc::family::SortformerPreset::Default, 0}};
    for (const auto & r : rows) {
        auto s = hc::family::RunExtRaw::build(r.preset);
        ASSERT_TRUE(s);
        EXPECT_EQ(static_cast<const harkwell_sortformer_stream_ext *>(s->ptr())->mode, r.mode);
    }
}

TEST(BindingLogging, LinesReachTheSinkCleaned) {
    // Holds copies of the strings, since the sink receives only views.
    struct Line {
        hc::logging::Level level;
        std::string target;
        std::string text;
    };
    // Static, so the sink's lambdas can reach both variables without capturing anything.
    static std::vector<Line> lines;
    static bool admit_debug = false;
    lines.clear();
    (void)hc::backend::init_backends_default();  // its one-time start-up line stays out of the capture
    hc::logging::init_logging({
        .enabled = [](hc::logging::Level l) { return l != hc::logging::Level::Debug || admit_debug; },
        .write = [](hc::logging::Level l, std::string_view target, std::string_view, std::string_view text) {
            lines.push_back({l, std::string(target), std::string(text)});
        },
    });
    // A continuation line is passed on at Info level, with both trailing newlines removed.
    hc::logging::log_trampoline(HARKWELL_LOG_CONT, "continued\n\n", nullptr);
    hc::logging::log_trampoline(HARKWELL_LOG_NONE, "dropped", nullptr);
    hc::logging::log_trampoline(6, "dropped", nullptr);
    hc::logging::log_trampoline(HARKWELL_LOG_DEBUG, "filtered", nullptr);
    // A null text is skipped and must not be read.
    hc::logging::log_trampoline(HARKWELL_LOG_ERROR, nullptr, nullptr);
    hc::logging::log_trampoline(HARKWELL_LOG_WARN, "bad \xFF byte", nullptr);
    // Through the library itself.
    auto missing = hc::model::Model::load("", 9);  // invalid backend request is logged by the library
    // Of the six direct calls only the first and the last get through; the third line comes from
    // the failed load.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, hc::logging::Level::Info);
    EXPECT_EQ(lines[0].text, "continued");
    EXPECT_EQ(lines[0].target, "harkwell_cpp");
    EXPECT_EQ(lines[1].text, "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(lines[2].level, hc::logging::Level::Error);
    EXPECT_EQ(lines[2].text, "harkwell_model_load_file: invalid backend request 9");
    // Detaches the sink so that later tests do not add to these lines.
    harkwell_log_set(nullptr, nullptr);
}

TEST(BindingDevices, CpuIsListed) {
    // Backends must be registered before the device list is read.
    ASSERT_TRUE(hc::backend::init_backends_default());
    const auto devices = hc::backend::devices();
    ASSERT_FALSE(devices.empty());
    EXPECT_EQ(devices[0].kind, "cpu");
    EXPECT_EQ(devices[0].type, hc::backend::DeviceType::Cpu);
    EXPECT_NE(devices[0].handle, nullptr);
}

TEST(BindingText, LossyConversion) {
    EXPECT_EQ(hc::text::utf8_lossy("ok 中文"), "ok 中文");
    // A sequence cut short is replaced once as a whole, while in the two cases below each byte is
    // replaced separately, because the second byte can never follow the first.
    EXPECT_EQ(hc::text::utf8_lossy("\xE4\xB8"), "\xEF\xBF\xBD");
    EXPECT_EQ(hc::text::utf8_lossy("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD") << "overlong forms are not accepted";
    EXPECT_EQ(hc::text::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "no surrogates";
    EXPECT_EQ(hc::text::utf8_lossy("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!");
    EXPECT_EQ(hc::text::from_c(nullptr), "");
}

}  // namespace

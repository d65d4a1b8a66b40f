// The GGUF engine's rules over a fake speech library: acceleration and device keys, the version gate, the six
// fixed construction errors with their log records, languages, the length and rate checks, the error texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "harkwell_cpp/version.h"
#include "log_capture.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"

using namespace quorvel;
using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
using harkwell_cpp::backend::Device;
using harkwell_cpp::backend::DeviceType;
using harkwell_cpp::error::Error;
using harkwell_cpp::error::Kind;

namespace {

// Drives every fake below. The library owns one Script, and the models and sessions it hands out
// keep a reference to it, so a test can change a field after an engine is built and the next call
// that reads the field sees the change.
struct Script {
    std::string arch = "funasr_nano";
    bool itn = true;
    std::vector<std::string> languages{"zh", "en"};
    // An empty optional means the matching call succeeds; a set one is returned each time that
    // call is made, until the test clears it.
    std::optional<Error> session_error;
    std::optional<Error> limits_error;
    // Milliseconds, as the library reports them. At 16000 samples a second there are 16 samples to
    // a millisecond, so 30000 gives the 480000-sample limit the transcribe test expects; 0 stands
    // for no limit there.
    std::int64_t limit_ms = 30000;
    std::optional<Error> run_error;
    std::string text = "你好";
    // What the engine passed in.
    std::vector<harkwell_cpp::session::RunOptions> runs;
    // Grows in step with runs: entry i is the sample count of the call whose options are runs[i].
    std::vector<std::size_t> run_sizes;
};

// Holds a reference to the library's script, so the FakeLibrary has to outlive each session. The
// tests get this by declaring the library before the engine, since locals are destroyed in reverse
// order.
class FakeSession final : public HarkwellSessionHandle {
public:
    explicit FakeSession(Script & s) : s_(s) {}
    harkwell_cpp::error::Result<harkwell_cpp::model::Limits> limits() const override {
        if (s_.limits_error) return std::unexpected(*s_.limits_error);
        return harkwell_cpp::model::Limits{.n_ctx = 2048, .max_audio_ms = s_.limit_ms};
    }
    harkwell_cpp::error::Result<harkwell_cpp::result::Transcript> run(
        std::span<const float> samples, const harkwell_cpp::session::RunOptions & options) override {
        // Recorded before the error check, so a run that is scripted to fail still shows up in
        // runs with the options it was given. The options are copied, which lets a test look at
        // them, and call their abort callback, after transcribe has returned.
        s_.runs.push_back(options);
        s_.run_sizes.push_back(samples.size());
        if (s_.run_error) return std::unexpected(*s_.run_error);
        harkwell_cpp::result::Transcript t;
        t.full_text = s_.text;
        // Differs from full_text on purpose: an engine that handed back the raw text would fail
        // the transcribe test's expectation of 你好.
        t.raw_text = "raw";
        return t;
    }

private:
    Script & s_;
};

class FakeModel final : public HarkwellModelHandle {
public:
    explicit FakeModel(Script & s) : s_(s) {}
    std::string arch() const override { return s_.arch; }
    // Answers for one feature only. A query for anything other than ITN gives false, whatever the
    // script says, so an engine that came to need another feature would see it as unsupported
    // here.
    bool supports(std::uint8_t feature) const override { return feature == HARKWELL_FEATURE_ITN && s_.itn; }
    harkwell_cpp::model::Capabilities capabilities() const override {
        harkwell_cpp::model::Capabilities c;
        c.languages = s_.languages;
        return c;
    }
    std::string backend() const override { return "CPU"; }
    harkwell_cpp::error::Result<std::unique_ptr<HarkwellSessionHandle>> session() const override {
        // A null pointer is not how failure is shown: the error travels in the result, and a
        // successful result holds a session that reads the same script as its model.
        if (s_.session_error) return std::unexpected(*s_.session_error);
        return std::make_unique<FakeSession>(s_);
    }

private:
    Script & s_;
};

// Records what the engine asks for and answers from preset errors. The public calls return their
// scripted error or succeed; the two protected overrides are start hooks run by the base class,
// and their counters let the tests prove that starting happens once per library object.
class FakeLibrary final : public HarkwellLibrary {
public:
    std::vector<Device> device_list;
    std::optional<Error> version_error;
    std::optional<Error> load_error;
    std::optional<Error> start_error;
    Script script;
    int logging_inits = 0, backend_inits = 0, loads = 0;
    // Stays at -1 until the first load. This field, last_device and last_path are overwritten by
    // each load, so they have to be checked before the next engine is made.
    std::int32_t last_request = -1;
    std::optional<Device> last_device;
    std::string last_path;

    std::vector<Device> devices() override { return device_list; }
    harkwell_cpp::error::Result<void> ensure_compatible() override {
        if (version_error) return std::unexpected(*version_error);
        return {};
    }
    harkwell_cpp::error::Result<std::unique_ptr<HarkwellModelHandle>> load(std::string_view path, std::int32_t request,
                                                                           const std::optional<Device> & device) override {
        // Counting and recording come before the scripted failure, so a refused load still shows
        // its path, request and device. A loads value of 0 therefore proves that the engine gave
        // up before asking for a model.
        ++loads;
        last_path = path;
        last_request = request;
        last_device = device;
        if (load_error) return std::unexpected(*load_error);
        // Each load makes a new model over the one script. Engines built from the same library
        // share it, which is why a test that wants another arch sets it before making the next
        // engine.
        return std::make_unique<FakeModel>(script);
    }

protected:
    void init_logging() override { ++logging_inits; }
    harkwell_cpp::error::Result<void> init_backends_default() override {
        // Counted before the scripted failure too, so the start-failure test can tell one failed
        // attempt from a retry.
        ++backend_inits;
        if (start_error) return std::unexpected(*start_error);
        return {};
    }
};

// Builds a device record with only the fields under test. An id of nullopt is meaningful:
// device_key then falls back to the name, as in ["vulkan","name","Radeon"], where a device with an
// id gives ["cuda","id","0"].
Device device(std::string kind, std::string name, std::optional<std::string> id, DeviceType type, std::string description = {},
              std::uint64_t memory = 0) {
    Device d;
    d.kind = std::move(kind);
    d.name = std::move(name);
    d.device_id = std::move(id);
    d.type = type;
    d.description = std::move(description);
    d.memory_total = memory;
    return d;
}

const std::filesystem::path kStore = "/store";

// Joins the folder to kStore without looking at the disk, so each catalogue folder counts as
// present. The fake library does not open the path either, so /store need not exist. The
// missing-model case needs a lookup of its own.
ModelDirLookup store_lookup() {
    return [](std::string_view dir) -> std::optional<std::filesystem::path> { return kStore / dir; };
}

// Goes through the engine's real create function; only the library and the folder lookup are
// fakes. On failure the expected holds the text meant for the user, while the details go to the
// app log.
std::expected<std::shared_ptr<HarkwellCppEngine>, std::string> make(FakeLibrary & lib, AsrModelType type,
                                                                    const std::string & acceleration = "auto",
                                                                    const std::string & language = "auto") {
    return HarkwellCppEngine::create(lib, store_lookup(), type, acceleration, language);
}

TEST(GgufEngine, AccelerationChoosesTheRequestAndDevice) {
    FakeLibrary lib;
    // One device of each sort that matters: a CPU, which a GPU key must not select, a GPU without
    // an id, and an integrated GPU with one. The last two are both valid choices.
    lib.device_list = {device("cpu", "CPU", std::nullopt, DeviceType::Cpu),
                       device("vulkan", "Radeon", std::nullopt, DeviceType::Gpu),
                       device("cuda", "RTX", "0", DeviceType::IntegratedGpu)};
    struct Case {
        std::string value;
        std::int32_t request;
        std::optional<std::string> device_name;
        bool warns;
    };
    // The CPU request needs the exact text "cpu": other case, a leading space or an empty string
    // all mean automatic, without a warning. A gpu: key keeps the automatic request and passes the
    // matching device beside it. With "cuda","id","7" no listed device has id 7, so no device is
    // passed and the fallback is logged.
    const Case cases[] = {
        {"cpu", HARKWELL_BACKEND_CPU, std::nullopt, false},
        {"auto", HARKWELL_BACKEND_AUTO, std::nullopt, false},
        {"CPU", HARKWELL_BACKEND_AUTO, std::nullopt, false},
        {" cpu", HARKWELL_BACKEND_AUTO, std::nullopt, false},
        {"", HARKWELL_BACKEND_AUTO, std::nullopt, false},
        {R"(gpu:["vulkan","name","Radeon"])", HARKWELL_BACKEND_AUTO, "Radeon", false},
        {R"(gpu:["cuda","id","0"])", HARKWELL_BACKEND_AUTO, "RTX", false},
        {R"(gpu:["cpu","name","CPU"])", HARKWELL_BACKEND_AUTO, std::nullopt, true},  // not a GPU
        {R"(gpu:["cuda","id","7"])", HARKWELL_BACKEND_AUTO, std::nullopt, true},
    };
    // All nine cases share one library, so the start counters checked after the loop cover nine
    // constructions, not one.
    for (const Case & c : cases) {
        test::AppLogCapture log("acceleration");
        ASSERT_TRUE(make(lib, AsrModelType::FunAsrNano, c.value).has_value()) << c.value;
        EXPECT_EQ(lib.last_request, c.request) << c.value;
        EXPECT_EQ(lib.last_device ? std::optional(lib.last_device->name) : std::nullopt, c.device_name) << c.value;
        // Drops the four characters of "gpu:" to get the key as the log prints it. The min is
        // needed because substr throws when the start is past the end, as it would be for "" or
        // "cpu". For the rows without a key the tail is empty, so the search is for the bare
        // warning and fails if it was logged with any key.
        EXPECT_EQ(log.has("保存的 GPU 设备不可用，回退自动选择: " + c.value.substr(std::min<size_t>(4, c.value.size()))),
                  c.warns)
            << c.value;
    }
    // Folder and file name both come from the engine's entry for the model type; the lookup
    // supplies only the part in front.
    EXPECT_EQ(lib.last_path, (kStore / "fun-asr-nano-2512-q8-0" / "Fun-ASR-Nano-2512-Q8_0.gguf").string());
    EXPECT_EQ(lib.logging_inits, 1) << "the library starts once";
    EXPECT_EQ(lib.backend_inits, 1);
}

TEST(GgufEngine, DeviceKeysAndTheGpuList) {
    EXPECT_EQ(device_key(device("cuda", "RTX 4090", "0000:01:00.0", DeviceType::Gpu)),
              R"(["cuda","id","0000:01:00.0"])");
    // The key is JSON, so quotes and backslashes in a device name have to be escaped. The name
    // here reads Radeon "Pro"\1, and each of its quotes and its backslash gains one backslash in
    // the key. Without that, a saved key could not be parsed back.
    EXPECT_EQ(device_key(device("vulkan", "Radeon \"Pro\"\\1", std::nullopt, DeviceType::Gpu)),
              R"(["vulkan","name","Radeon \"Pro\"\\1"])");

    FakeLibrary lib;
    // The list is filtered by device type, not by the kind text: the last entry calls itself "gpu"
    // but has type Other and is left out. The CPU and the accelerator are left out as well, and
    // the two that remain keep their order.
    lib.device_list = {device("cpu", "CPU", std::nullopt, DeviceType::Cpu, "the CPU", 1u << 30),
                       device("vulkan", "Radeon", std::nullopt, DeviceType::Gpu, "", (3u << 20) + 12345),
                       device("metal", "M2", "m2", DeviceType::IntegratedGpu, "Apple M2", 8ull << 30),
                       device("accel", "BLAS", std::nullopt, DeviceType::Accelerator),
                       device("gpu", "Odd", std::nullopt, DeviceType::Other)};
    const auto gpus = gguf_gpu_devices(lib);
    ASSERT_EQ(gpus.size(), 2u);
    EXPECT_EQ(gpus[0].id, R"(["vulkan","name","Radeon"])");
    EXPECT_EQ(gpus[0].name, "Radeon");  // no description: the name
    // Bytes become whole mebibytes, rounded down: 3 * 1048576 + 12345 bytes gives 3.
    EXPECT_EQ(gpus[0].total_vram_mb, 3u);
    EXPECT_EQ(gpus[1].name, "Apple M2");
    // 8 * 2^30 bytes is 8192 MiB. The ull in the list matters, because 8u << 30 would wrap to 0 in
    // 32 bits.
    EXPECT_EQ(gpus[1].total_vram_mb, 8192u);

    // This machine's own library lists only its CPU.
    EXPECT_TRUE(gguf_gpu_devices(process_harkwell_library()).empty());
}

TEST(GgufEngine, ConstructionFailuresGiveTheirFixedTexts) {
    // Lives outside the table because the "load" case captures it by reference; it has to stay
    // alive until the loop has run the setups.
    const Error load_error(Kind::ModelLoadFailed, "load x: GGUF load failed (status 4)");
    struct Case {
        const char * name;
        AsrModelType type;
        std::function<void(FakeLibrary &)> setup;
        const char * error;
        const char * log;  // empty: nothing of the engine's own
    };
    // Each setup breaks one step of construction and leaves the others working, so the text can
    // only come from that step. The version case takes its error from the real version check
    // instead of a made-up one. Several log texts are cut short, which pins the start of the
    // record but not the detail after it.
    const Case cases[] = {
        {"onnx type", AsrModelType::ParaformerChinese, [](FakeLibrary &) {}, "不支持的 GGUF 模型类型", ""},
        {"version", AsrModelType::FunAsrNano,
         [](FakeLibrary & l) { l.version_error = harkwell_cpp::version::check_compatible("0.3.1").error(); },
         "模型加载失败",
         "loaded harkwell library is 0.3.1, but these bindings were generated for 0.2.3 (base versions must match "
         "pre-1.0)"},
        {"load", AsrModelType::FunAsrNano, [&](FakeLibrary & l) { l.load_error = load_error; }, "模型加载失败",
         "GGUF 模型加载失败 \"/store/fun-asr-nano-2512-q8-0/Fun-ASR-Nano-2512-Q8_0.gguf\": model load failed: load x"},
        {"qwen3 family not built", AsrModelType::Qwen3Asr1_7B,
         [](FakeLibrary & l) { l.load_error = Error(Kind::NotImplemented, "load y: not implemented (status 2)"); },
         "模型加载失败", "GGUF 模型加载失败 \"/store/qwen3-asr-1.7b-q5-k-m/Qwen3-ASR-1.7B-Q5_K_M.gguf\""},
        {"arch", AsrModelType::FunAsrNano, [](FakeLibrary & l) { l.script.arch = "qwen3_asr"; }, "模型文件类型不匹配",
         "GGUF 架构不匹配: \"/store/fun-asr-nano-2512-q8-0/Fun-ASR-Nano-2512-Q8_0.gguf\", 实际 qwen3_asr, 预期 funasr_nano"},
        {"no itn control", AsrModelType::FunAsrNano, [](FakeLibrary & l) { l.script.itn = false; },
         "模型不支持关闭内置数字转换", ""},
        {"session", AsrModelType::FunAsrNano,
         [](FakeLibrary & l) { l.script.session_error = Error(Kind::OutOfMemory, "session init: out of memory (status 7)"); },
         "模型初始化失败", "GGUF 会话创建失败: out of memory: session init"},
        {"limits", AsrModelType::FunAsrNano,
         [](FakeLibrary & l) { l.script.limits_error = Error(Kind::StructSize, "session limits: x (status 14)"); },
         "模型初始化失败", "GGUF 输入限制读取失败: ABI struct-size mismatch: session limits"},
    };
    for (const Case & c : cases) {
        // A new library for each case, so no scripted error leaks into the next one and
        // backend_inits counts from 0.
        FakeLibrary lib;
        c.setup(lib);
        test::AppLogCapture log(c.name);
        const auto made = make(lib, c.type);
        ASSERT_FALSE(made.has_value()) << c.name;
        EXPECT_EQ(made.error(), c.error) << c.name;
        // An empty text has to be skipped, since searching for it would succeed on any log and
        // prove nothing.
        if (*c.log != '\0') {
            EXPECT_TRUE(log.has(c.log)) << c.name << "\n" << log.text();
        }
        // Holds for the ONNX type too: the library is started even when the model type is then
        // refused.
        EXPECT_EQ(lib.backend_inits, 1) << c.name << ": the library starts before anything else";
    }
    FakeLibrary lib;
    // A lookup that finds nothing stops construction with the folder's name in the text, and the
    // zero load count shows that no path was tried.
    const auto missing = HarkwellCppEngine::create(
        lib, [](std::string_view) { return std::optional<std::filesystem::path>(); }, AsrModelType::FunAsrNano, "auto", "auto");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "模型文件未就绪: fun-asr-nano-2512-q8-0");
    EXPECT_EQ(lib.loads, 0);
}

TEST(GgufEngine, LanguageIsKeptOnlyWhenTheModelListsIt) {
    FakeLibrary lib;
    // Has to match the model type, or create fails with the arch mismatch and value() throws.
    lib.script.arch = "qwen3_asr";
    EXPECT_EQ(make(lib, AsrModelType::Qwen3Asr1_7B, "auto", "auto").value()->language(), std::nullopt);
    EXPECT_EQ(make(lib, AsrModelType::Qwen3Asr1_7B, "auto", "en").value()->language(), std::optional<std::string>("en"));
    // Opened only now, so the records searched below come from the "de" engine and not from the
    // two made before it. That request is dropped with a warning, and the engine still loads with
    // automatic recognition.
    test::AppLogCapture log("language");
    EXPECT_EQ(make(lib, AsrModelType::Qwen3Asr1_7B, "auto", "de").value()->language(), std::nullopt);
    EXPECT_TRUE(log.has("模型不支持识别语言 de，改为自动识别")) << log.text();
    EXPECT_TRUE(log.has("GGUF 模型已加载: Qwen3Asr1_7B, 后端: CPU, 语言: None")) << log.text();
}

TEST(GgufEngine, TranscribeChecksRateAndLengthAndPassesTheRunOptions) {
    FakeLibrary lib;
    auto engine = make(lib, AsrModelType::FunAsrNano, "auto", "zh").value();
    EXPECT_EQ(engine->model_type(), AsrModelType::FunAsrNano);
    EXPECT_EQ(engine->max_audio_samples(), std::optional<std::size_t>(480000));
    // The rate is checked before anything is run: this call must leave no entry in runs, which the
    // count of 1 further down confirms.
    EXPECT_EQ(engine->transcribe(std::vector<float>(16000, 0.1f), 8000, {}).error(), "音频采样率不正确");
    // Exactly at the limit is accepted, and 480001 samples just below is refused, so the
    // comparison must be "greater than".
    EXPECT_EQ(engine->transcribe(std::vector<float>(480000, 0.1f), 16000, {}).value(), "你好");
    {
        test::AppLogCapture log("too_long");
        EXPECT_EQ(engine->transcribe(std::vector<float>(480001, 0.1f), 16000, {}).error(), "音频片段过长");
        EXPECT_TRUE(log.has("GGUF 输入超长: 480001 samples, 限制 30000ms")) << log.text();
    }
    ASSERT_EQ(lib.script.runs.size(), 1u) << "refused calls never reach the library";
    const auto & o = lib.script.runs[0];
    EXPECT_EQ(o.task, HARKWELL_TASK_TRANSCRIBE);
    EXPECT_EQ(o.timestamps, HARKWELL_TIMESTAMPS_NONE);
    // Number conversion is switched off for FunASR-Nano, which is why a model without that control
    // is refused at construction. The Qwen3 engine at the end of this test leaves the switch at
    // its default.
    EXPECT_EQ(o.itn, HARKWELL_SWITCH_OFF);
    EXPECT_EQ(o.pnc, HARKWELL_SWITCH_DEFAULT);
    EXPECT_EQ(o.language, std::optional<std::string>("zh"));
    EXPECT_EQ(o.target_language, std::nullopt);

    lib.script.arch = "qwen3_asr";
    // A limit of 0 means unlimited, not "nothing allowed": the engine reports no maximum and takes
    // 2,000,000 samples, or 125 seconds.
    lib.script.limit_ms = 0;
    auto qwen = make(lib, AsrModelType::Qwen3Asr1_7B).value();
    EXPECT_EQ(qwen->max_audio_samples(), std::nullopt);
    EXPECT_TRUE(qwen->transcribe(std::vector<float>(2'000'000, 0.0f), 16000, {}).has_value());
    EXPECT_EQ(lib.script.runs.back().itn, HARKWELL_SWITCH_DEFAULT);
}

TEST(GgufEngine, RunErrorsMapToTheirKindsAndTexts) {
    using K = EngineErrorKind;
    struct Case {
        Kind kind;
        EngineError error;
    };
    // Kinds with a meaning of their own get their own text, and Aborted and Truncated also get
    // their own error kind. The last three rows show different causes ending in the same general
    // failure text.
    for (const Case & c : {Case{Kind::OutOfMemory, {K::Failed, "设备内存不足"}}, Case{Kind::InputTooLong, {K::Failed, "音频片段过长"}},
                           Case{Kind::Aborted, {K::Cancelled, "识别已取消"}}, Case{Kind::Truncated, {K::Incomplete, "识别结果不完整"}},
                           Case{Kind::NotImplemented, {K::Failed, "语音识别失败"}}, Case{Kind::ModelBusy, {K::Failed, "语音识别失败"}},
                           Case{Kind::InvalidArgument, {K::Failed, "语音识别失败"}}}) {
        FakeLibrary lib;
        lib.script.run_error = Error(c.kind, "run: x");
        auto engine = make(lib, AsrModelType::FunAsrNano).value();
        test::AppLogCapture log("run_error");
        EXPECT_EQ(engine->transcribe({0.1f, 0.2f}, 16000, {}).error(), c.error);
        EXPECT_TRUE(log.has("GGUF 识别失败 FunAsrNano: " + Error(c.kind, "run: x").text())) << log.text();
        // The scripted error is still set, so getting the same error again, not some other state,
        // shows that the second call went through the same path as the first.
        EXPECT_EQ(engine->transcribe({0.1f}, 16000, {}).error(), c.error) << "the engine stays usable";
    }
}

// Every run may write tokens in proportion to its audio (so a decoder that never ends stops in time), and
// the caller's stop reaches the library's abort callback.
TEST(GgufEngine, EachRunCarriesABudgetOfItsLengthAndTheCallersStop) {
    // The numbers fit 16 tokens plus one for each started 640 samples: 8000 / 640 is 12.5, rounded
    // up to 13, plus 16 gives 29. The share for the audio is capped at 2^30, so a huge input such
    // as 2^40 samples still gives a value that fits in 32 bits.
    for (const auto & [samples, budget] : {std::pair<std::size_t, std::int32_t>{0, 16}, {1, 17}, {8000, 29}, {16000, 41},
                                           {80000, 141}, {480000, 766}, {std::size_t{1} << 40, (1 << 30) + 16}})
        EXPECT_EQ(decode_budget(samples), budget) << samples;
    FakeLibrary lib;
    auto engine = make(lib, AsrModelType::FunAsrNano).value();
    bool stop = false;
    ASSERT_TRUE(engine->transcribe(std::vector<float>(16000, 0.1f), 16000, [&stop] { return stop; }).has_value());
    ASSERT_TRUE(engine->transcribe(std::vector<float>(80000, 0.1f), 16000, {}).has_value());
    ASSERT_EQ(lib.script.runs.size(), 2u);
    EXPECT_EQ(lib.script.runs[0].max_new_tokens, 41);
    EXPECT_EQ(lib.script.runs[1].max_new_tokens, 141);
    // The callback kept in the recorded options reads the caller's flag afresh on each call: it
    // answers false now and true once stop is set, without another transcribe.
    ASSERT_TRUE(lib.script.runs[0].abort);
    EXPECT_FALSE(lib.script.runs[0].abort());
    stop = true;
    EXPECT_TRUE(lib.script.runs[0].abort());
    EXPECT_FALSE(lib.script.runs[1].abort) << "no stop, no callback";
}

TEST(GgufEngine, BackendStartFailureIsLoggedOnceAndIgnored) {
    FakeLibrary lib;
    // A failed start does not stop construction: both engines are made, and the count of 1 shows
    // that the second does not try the start again.
    lib.start_error = Error(Kind::Backend, "init_backends_default: backend error (status 8)");
    test::AppLogCapture log("start");
    EXPECT_TRUE(make(lib, AsrModelType::FunAsrNano).has_value());
    EXPECT_TRUE(make(lib, AsrModelType::FunAsrNano).has_value());
    EXPECT_EQ(lib.backend_inits, 1);
    EXPECT_TRUE(log.has("harkwell-cpp 后端初始化失败: backend error: init_backends_default")) << log.text();
}

TEST(GgufEngine, FactoryBuildsBothGgufTypes) {
    FakeLibrary lib;
    EngineConstructors table;
    // Puts constructors for both GGUF types in the table, each using this lookup and library.
    // create_engine then picks by type, so the acceleration and language texts must reach the
    // engine unchanged; the CPU request below checks the first of them.
    register_gguf_engine(table, store_lookup(), lib);
    auto nano = create_engine(table, AsrModelType::FunAsrNano, "cpu", "auto");
    ASSERT_TRUE(nano.has_value()) << nano.error();
    EXPECT_EQ((*nano)->model_type(), AsrModelType::FunAsrNano);
    EXPECT_EQ(lib.last_request, HARKWELL_BACKEND_CPU);
    // The shared script has to describe a Qwen3 model before the second engine is made. The first
    // one was already checked against its own arch and is not affected.
    lib.script.arch = "qwen3_asr";
    auto qwen = create_engine(table, AsrModelType::Qwen3Asr1_7B, "auto", "auto");
    ASSERT_TRUE(qwen.has_value()) << qwen.error();
    EXPECT_EQ((*qwen)->model_type(), AsrModelType::Qwen3Asr1_7B);
}

}  // namespace

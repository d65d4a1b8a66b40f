#include "transcribe/frontend/vad_engine.h"

#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "segment_printer.h"
#include <nlohmann/json.hpp>

#include "speech.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;

const fs::path kFixture = FRONTEND_VAD_FIXTURE_DIR;

std::unique_ptr<VadEngine> fixture_engine(const VadEnvironment & env = {}) {
    auto e = VadEngine::create_in_dir(kFixture, env);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
    return e ? std::move(*e) : nullptr;
}

// A copy of the fixture directory whose config.yaml has `from` replaced by `to`.
fs::path fixture_variant(const std::string & name, const std::string & from = {}, const std::string & to = {}) {
    const auto dir = test::process_dir() / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto & f : fs::directory_iterator(kFixture)) fs::copy_file(f.path(), dir / f.path().filename());
    if (!from.empty()) {
        std::ifstream in(dir / "config.yaml");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        std::ofstream(dir / "config.yaml", std::ios::trunc) << text;
    }
    return dir;
}

// Quiet background noise (-70 dBFS) of `seconds`, to which loud stretches can be added.
struct Signal {
    std::vector<float> x;
    std::mt19937 rng{11};
    explicit Signal(double seconds) : x(static_cast<std::size_t>(seconds * 16000)) {
        std::normal_distribution<float> n(0.0f, 3.1623e-4f);
        for (auto & v : x) v = n(rng);
    }
    void loud(double from_s, double to_s) {
        std::normal_distribution<float> n(0.0f, 0.1f);
        for (auto i = static_cast<std::size_t>(from_s * 16000); i < static_cast<std::size_t>(to_s * 16000); ++i)
            x[i] += n(rng);
    }
};

TEST(VadEngine, BuildsFromAModelDirectory) {
    auto engine = fixture_engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->sample_rate(), 16000u);
    EXPECT_EQ(engine->feature_dim(), 400u);
    EXPECT_EQ(engine->gate_params().sil_pdf_ids, (std::vector<std::size_t>{0}));
    EXPECT_FLOAT_EQ(engine->gate_params().speech_noise_thres, 0.6f);

    // Without the three model_conf keys the defaults [0], 0.6 and 1.0 apply.
    const auto dir = fixture_variant("defaults",
                                     "    sil_pdf_ids:\n    - 0\n    speech_noise_thres: 0.6\n"
                                     "    speech_2_noise_ratio: 1.0\n",
                                     "    speech_noise_thres_other: 3\n");
    auto plain = VadEngine::create_in_dir(dir, {});
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_EQ((*plain)->gate_params().sil_pdf_ids, (std::vector<std::size_t>{0}));
    EXPECT_FLOAT_EQ((*plain)->gate_params().speech_noise_thres, 0.6f);
    EXPECT_FLOAT_EQ((*plain)->gate_params().speech_2_noise_ratio, 1.0f);
}

TEST(VadEngine, ConstructionFailuresAreWorded) {
    VadEnvironment nowhere;
    nowhere.find_model_dir = [] { return std::optional<fs::path>{}; };
    auto none = VadEngine::create(nowhere);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), "模型文件未就绪: speech_fsmn_vad_zh-cn-16k-common-onnx");

    const struct {
        const char * what;
        const char * remove;   // file to delete from the copy
        const char * corrupt;  // file to overwrite with junk
        std::string prefix;
    } cases[] = {
        {"no config", "config.yaml", nullptr, "读取 config.yaml 失败: "},
        {"no am.mvn", "am.mvn", nullptr, "读取 am.mvn 失败: "},
        {"no model", "model_quant.onnx", nullptr, "VAD 模型文件不存在: \""},
        {"broken model", nullptr, "model_quant.onnx", "加载 VAD ONNX 模型失败: "},
        {"broken config", nullptr, "config.yaml", "解析 config.yaml 失败: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = fixture_variant("broken");
        if (c.remove) fs::remove(dir / c.remove);
        if (c.corrupt) std::ofstream(dir / c.corrupt, std::ios::trunc) << "not: [what it should be";
        auto e = VadEngine::create_in_dir(dir, {});
        ASSERT_FALSE(e.has_value());
        EXPECT_TRUE(e.error().starts_with(c.prefix)) << e.error();
    }
}

// The detector, like every recogniser, builds its front end from config.yaml: a size that would wrap
// or take gigabytes is refused there, before anything is allocated.
TEST(VadEngine, FrontEndSizesBeyondTheLimitsAreRefused) {
    const struct {
        const char * from;
        const char * to;
        const char * error;
    } cases[] = {
        {"    lfr_m: 5\n", "    lfr_m: 230584300921369396\n",
         "解析 config.yaml 失败: frontend_conf.lfr_m: invalid value \"230584300921369396\", expected an integer from 1 to 64"},
        {"    n_mels: 80\n", "    n_mels: 10000000\n", "解析 config.yaml 失败: frontend_conf.n_mels: invalid value"},
        {"    fs: 16000\n", "    fs: 4294967295\n", "解析 config.yaml 失败: frontend_conf.fs: invalid value"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.to);
        auto e = VadEngine::create_in_dir(fixture_variant("limits", c.from, c.to), {});
        ASSERT_FALSE(e.has_value());
        EXPECT_TRUE(e.error().starts_with(c.error)) << e.error();
    }
}

TEST(VadEngine, ShortAndSilentInput) {
    auto engine = fixture_engine();
    ASSERT_TRUE(engine);
    auto empty = engine->detect_segments({});
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
    for (std::size_t n : {1u, 399u}) {
        auto short_input = engine->detect_segments(std::vector<float>(n, 0.2f));
        ASSERT_FALSE(short_input.has_value());
        EXPECT_EQ(short_input.error(), "音频太短，无法提取特征");
    }
    // Digital silence sits at -200 dB, below the -100 dB gate, whatever the model says.
    const std::vector<float> zeros(3 * 16000, 0.0f);
    EXPECT_EQ(engine->frame_decibels(zeros, 0, 1).front(), -200.0f);
    auto silent = engine->detect_segments(zeros);
    ASSERT_TRUE(silent.has_value());
    EXPECT_TRUE(silent->empty());
}

TEST(VadEngine, FrameDecibels) {
    auto engine = fixture_engine();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(engine->frame_decibels(std::vector<float>(399, 1.0f), 0, 10).empty());
    // A full-scale constant is 0 dB; 1 + (1000 - 400) / 160 = 4 frames.
    std::vector<float> ramp(1000, 1.0f);
    const auto levels = engine->frame_decibels(ramp, 0, 10);
    ASSERT_EQ(levels.size(), 4u);
    EXPECT_NEAR(levels[0], 0.0f, 1e-4f);
    EXPECT_NEAR(engine->frame_decibels(std::vector<float>(400, 0.1f), 0, 1)[0], -20.0f, 1e-3f);
    // A run of frames is those frames of the whole: frame 2 starts at sample 320.
    for (std::size_t i = 320; i < 720; ++i) ramp[i] = 0.1f;
    const auto middle = engine->frame_decibels(ramp, 2, 5);
    ASSERT_EQ(middle.size(), 2u);
    EXPECT_NEAR(middle[0], -20.0f, 1e-3f);
    const auto all = engine->frame_decibels(ramp, 0, 10);
    EXPECT_EQ(middle, std::vector<float>(all.begin() + 2, all.end()));
}

// The caches carry the model's memory: two chunks with caches passed on give the single run's scores.
TEST(VadEngine, CachesJoinChunksSeamlessly) {
    auto engine = fixture_engine();
    ASSERT_TRUE(engine);
    const std::size_t frames = 50, dim = engine->feature_dim();
    std::mt19937 rng(3);
    std::normal_distribution<float> n(0.3f, 0.3f);
    std::vector<float> features(frames * dim);
    for (auto & v : features) v = n(rng);

    auto whole = engine->run_inference_with_cache(features, frames, VadEngine::init_caches());
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_EQ(whole->logits.shape(), (std::vector<std::int64_t>{1, 50, 248}));
    for (const auto & c : whole->caches) EXPECT_EQ(c.shape(), (std::vector<std::int64_t>{1, 128, 19, 1}));

    const std::span<const float> all(features);
    auto first = engine->run_inference_with_cache(all.first(20 * dim), 20, VadEngine::init_caches());
    ASSERT_TRUE(first.has_value());
    auto second = engine->run_inference_with_cache(all.subspan(20 * dim), 30, first->caches);
    ASSERT_TRUE(second.has_value());
    auto fresh = engine->run_inference_with_cache(all.subspan(20 * dim), 30, VadEngine::init_caches());
    ASSERT_TRUE(fresh.has_value());

    const auto w = whole->logits.f32();
    const auto s = second->logits.f32();
    const auto f = fresh->logits.f32();
    for (std::size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(s[i], w[20 * 248 + i], 1e-5f) << i;
    float differs = 0.0f;
    for (std::size_t i = 0; i < f.size(); ++i) differs = std::max(differs, std::abs(f[i] - w[20 * 248 + i]));
    EXPECT_GT(differs, 1e-3f) << "the fixture must depend on its caches";
}

TEST(VadEngine, SpeechBetweenSilencesGivesOneSegment) {
    auto engine = fixture_engine();
    ASSERT_TRUE(engine);
    const auto speech = test::espeak_speech("eight, nine, ten, eleven");
    ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox did not produce speech";
    Signal s(1.0 + static_cast<double>(speech.size()) / 16000.0 + 1.5);
    for (std::size_t i = 0; i < speech.size(); ++i) s.x[16000 + i] += speech[i];
    const double onset_ms = 1000.0;
    const double offset_ms = 1000.0 + static_cast<double>(speech.size()) / 16.0;

    auto segments = engine->detect_segments(s.x);
    ASSERT_TRUE(segments.has_value()) << segments.error();
    ASSERT_EQ(segments->size(), 1u);
    // The window needs 15 of 20 frames (+140 ms) and looks back 40 frames (-400 ms) at the start; at
    // the end it turns silent after 5 frames (+50 ms) and waits 55 more (+550 ms) less a 10-frame
    // look-ahead (-100 ms).
    EXPECT_NEAR(static_cast<double>((*segments)[0].start_ms), onset_ms + 140 - 400, 50.0);
    EXPECT_NEAR(static_cast<double>((*segments)[0].end_ms), offset_ms + 50 + 550 - 100, 50.0);
}

// 130 s in three chunks (6000, 6000 and 1000 frames) against the numpy reference, which scores the
// whole input in one pass. Loud stretches: 3-60 s (ends exactly on the first chunk boundary and is
// cut at 50 s with a 250 ms overlap), 61-66 s, 90-100 s and 119.5-121 s (across the second boundary).
TEST(VadEngine, LongInputMatchesTheUnchunkedReference) {
    std::atomic<int> live{0}, taken{0}, most{0};
    VadEnvironment env;
    env.begin_native_job = [&]() -> std::shared_ptr<void> {
        ++taken;
        most = std::max(most.load(), ++live);
        return std::shared_ptr<void>(nullptr, [&](void *) { --live; });
    };
    auto engine = fixture_engine(env);
    ASSERT_TRUE(engine);
    Signal s(130.0);
    s.loud(3.0, 60.0);
    s.loud(61.0, 66.0);
    s.loud(90.0, 100.0);
    s.loud(119.5, 121.0);

    const auto dir = test::process_dir();
    test::write_f32(dir / "long.f32", s.x);
    ASSERT_EQ(test::run_program({QUORVEL_PYTHON, std::string(FRONTEND_TOOLS_DIR) + "/vad_reference.py",
                                 (dir / "long.f32").string()},
                                (dir / "long.json").string()),
              0);
    std::ifstream in(dir / "long.json");
    std::vector<VadSegment> expected;
    for (const auto & seg : nlohmann::json::parse(in)) expected.push_back({seg[0], seg[1]});

    auto segments = engine->detect_segments(s.x);
    ASSERT_TRUE(segments.has_value()) << segments.error();
    EXPECT_EQ(*segments, expected);
    ASSERT_GE(segments->size(), 2u);
    EXPECT_EQ((*segments)[0].end_ms - (*segments)[0].start_ms, 50000u);
    EXPECT_EQ((*segments)[1].start_ms, (*segments)[0].end_ms - 250);
    EXPECT_EQ(taken.load(), 3);  // one native-job lease per chunk,
    EXPECT_EQ(most.load(), 1);   // held one at a time
    EXPECT_EQ(live.load(), 0);   // and all given back
}

TEST(VadEngine, DetectionsOnSeveralThreadsAgree) {
    auto engine = fixture_engine();
    ASSERT_TRUE(engine);
    Signal s(8.0);
    s.loud(2.0, 5.0);
    const auto alone = engine->detect_segments(s.x);
    ASSERT_TRUE(alone.has_value());
    ASSERT_EQ(alone->size(), 1u);
    std::vector<std::vector<VadSegment>> got(4);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            if (auto r = engine->detect_segments(s.x)) got[i] = *r;
        });
    for (auto & t : threads) t.join();
    for (const auto & g : got) EXPECT_EQ(g, *alone);
}

// An id beyond the model's 248 classes must be refused, not read past the frame's scores.
TEST(VadEngine, SilenceIdsBeyondTheClassesAreRefused) {
    const auto dir = fixture_variant("bad-ids", "    sil_pdf_ids:\n    - 0\n", "    sil_pdf_ids: [0, 248]\n");
    auto engine = VadEngine::create_in_dir(dir, {});
    ASSERT_TRUE(engine.has_value()) << engine.error();
    Signal s(2.0);
    auto r = (*engine)->detect_segments(s.x);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find("248"), std::string::npos) << r.error();
}

// A failed creation is not remembered: once the model turns up, the next call builds the detector,
// and later calls share it.
TEST(VadEngine, GetInstanceRetriesAfterAFailure) {
    bool ready = false;
    int lookups = 0;
    VadEnvironment env;
    env.find_model_dir = [&]() -> std::optional<fs::path> {
        ++lookups;
        if (!ready) return std::nullopt;
        return kFixture;
    };
    auto first = VadEngine::get_instance(env);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error(), "模型文件未就绪: speech_fsmn_vad_zh-cn-16k-common-onnx");
    ready = true;
    auto second = VadEngine::get_instance(env);
    ASSERT_TRUE(second.has_value()) << second.error();
    auto third = VadEngine::get_instance(env);
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(second->get(), third->get());
    EXPECT_EQ(lookups, 2);
}

}  // namespace
}  // namespace quorvel::transcribe

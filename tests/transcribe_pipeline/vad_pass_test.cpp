#include "transcribe/pipeline/vad_pass.h"

#include <atomic>
#include <random>

#include <gtest/gtest.h>

namespace quorvel::transcribe {
namespace {

// Samples whose filter bank has exactly `frames` rows (25 ms windows every 10 ms).
std::vector<float> with_frames(std::size_t frames) {
    std::vector<float> v(400 + (frames - 1) * 160);
    std::mt19937 rng(1);
    std::normal_distribution<float> n(0.0f, 0.05f);
    for (auto & x : v) x = n(rng);
    return v;
}

// The pass over the stand-in detector: one native-job lease per chunk of at most 6000 frames, the
// engine created once on first use, failures of creation passed on and retried.
TEST(VadPass, ChunksOfSixThousandFramesEachUnderItsOwnLease) {
    runtime::Runtime rt({.io_threads = 1, .blocking_threads = 1});
    std::atomic<int> leases{0}, creations{0};
    bool available = false;
    VadEnvironment env{.find_model_dir = {}, .begin_native_job = [&]() -> std::shared_ptr<void> {
                           ++leases;
                           return std::make_shared<int>(0);
                       }};
    std::shared_ptr<const VadEngine> engine;
    auto detect = vad_detector(rt, [&]() -> std::expected<std::shared_ptr<const VadEngine>, std::string> {
        ++creations;
        if (!available) return std::unexpected(std::string("模型文件未就绪: vad"));
        if (!engine) engine = std::shared_ptr<const VadEngine>(VadEngine::create_in_dir(E2E_VAD_FIXTURE_DIR, env).value());
        return engine;
    });
    auto run = [&](std::vector<float> samples) {
        return rt.spawn(detect(std::make_shared<const std::vector<float>>(std::move(samples)))).get();
    };

    EXPECT_EQ(run(with_frames(10)).error(), "模型文件未就绪: vad");
    available = true;
    ASSERT_TRUE(run({}).has_value());  // empty: no segments, no model run
    EXPECT_EQ(leases.load(), 0);
    ASSERT_TRUE(run(with_frames(6000)).has_value());
    EXPECT_EQ(leases.load(), 1);
    ASSERT_TRUE(run(with_frames(6001)).has_value());
    EXPECT_EQ(leases.load(), 3);
    EXPECT_EQ(run(std::vector<float>(100, 0.1f)).error(), "音频太短，无法提取特征");
    EXPECT_EQ(creations.load(), 5);
    rt.shutdown();
}

}  // namespace
}  // namespace quorvel::transcribe

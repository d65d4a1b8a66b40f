// The one real speech network we have: Silero VAD must hear an espeak-ng sentence and nothing in
// silence.
#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include "spawn.h"
#include "test_scratch.h"

namespace quorvel::deps_test {
namespace {

namespace fs = std::filesystem;

constexpr int kRate = 16000;
constexpr std::size_t kChunk = 512;   // what the model takes at 16 kHz
constexpr std::size_t kContext = 64;  // tail of the previous chunk, prepended to each input

// Speech probability of every 512-sample chunk, carrying the recurrent state along.
std::vector<float> speech_probabilities(const fs::path & model_path, const std::vector<float> & audio) {
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-deps-test");
    std::ifstream in(model_path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    Ort::Session session(env, bytes.data(), bytes.size(), options);
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);

    std::vector<float> state(2 * 1 * 128, 0.0f);
    std::vector<float> window(kContext + kChunk, 0.0f);
    int64_t sr = kRate;
    const std::array<int64_t, 2> window_shape{1, static_cast<int64_t>(window.size())};
    const std::array<int64_t, 3> state_shape{2, 1, 128};
    const char * in_names[] = {"input", "state", "sr"};
    const char * out_names[] = {"output", "stateN"};

    std::vector<float> probs;
    for (std::size_t start = 0; start + kChunk <= audio.size(); start += kChunk) {
        std::copy(window.end() - kContext, window.end(), window.begin());
        std::copy_n(audio.begin() + start, kChunk, window.begin() + kContext);
        std::array<Ort::Value, 3> inputs{
            Ort::Value::CreateTensor<float>(mem, window.data(), window.size(), window_shape.data(), 2),
            Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), state_shape.data(), 3),
            Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0),
        };
        auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
        probs.push_back(out[0].GetTensorData<float>()[0]);
        const float * next = out[1].GetTensorData<float>();
        std::copy_n(next, state.size(), state.begin());
    }
    return probs;
}

// An English sentence spoken by espeak-ng, resampled by sox to 16 kHz mono with 1 s of silence
// before and after. Each test case has its own folder: CTest runs them in parallel.
std::vector<float> spoken_sentence(const std::string & tag) {
    const fs::path dir = quorvel::test::scratch_dir("vad-" + tag);
    const auto wav = (dir / "sentence.wav").string();
    const auto raw = (dir / "sentence_16k.raw").string();
    if (run_program({"espeak-ng", "-v", "en", "-s", "150", "-w", wav,
                     "The quick brown fox jumps over the lazy dog near the river bank."}) != 0)
        return {};
    if (run_program({"sox", wav, "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed-integer", "-b", "16", raw,
                     "pad", "1", "1"}) != 0)
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<int16_t> pcm;
    for (int16_t s; in.read(reinterpret_cast<char *>(&s), sizeof s);) pcm.push_back(s);
    std::vector<float> audio(pcm.size());
    std::transform(pcm.begin(), pcm.end(), audio.begin(), [](int16_t s) { return s / 32768.0f; });
    return audio;
}

class SileroVad : public testing::TestWithParam<const char *> {};

TEST_P(SileroVad, HearsSpeechAndNotSilence) {
    const fs::path model = fs::path(QUORVEL_SILERO_DIR) / GetParam();
    ASSERT_TRUE(fs::exists(model)) << model;
    const auto audio = spoken_sentence(model.stem().string());
    ASSERT_GT(audio.size(), std::size_t(3 * kRate)) << "espeak-ng or sox failed";

    const auto probs = speech_probabilities(model, audio);
    const auto is_speech = [](float p) { return p > 0.5f; };
    const auto first = std::find_if(probs.begin(), probs.end(), is_speech);
    ASSERT_NE(first, probs.end()) << "no speech found";
    const double first_s = double(first - probs.begin()) * kChunk / kRate;
    const auto last = std::find_if(probs.rbegin(), probs.rend(), is_speech);
    const double last_s = double(probs.rend() - last) * kChunk / kRate;
    const double total_s = double(audio.size()) / kRate;
    // Speech lies inside the padding: it starts after most of the leading second and ends before
    // most of the trailing one.
    EXPECT_GT(first_s, 0.8);
    EXPECT_LT(last_s, total_s - 0.5);
    EXPECT_GT(std::count_if(probs.begin(), probs.end(), is_speech), 20);

    const auto silent = speech_probabilities(model, std::vector<float>(2 * kRate, 0.0f));
    EXPECT_EQ(std::count_if(silent.begin(), silent.end(), is_speech), 0);
    EXPECT_LT(*std::max_element(silent.begin(), silent.end()), 0.1f);
}

INSTANTIATE_TEST_SUITE_P(Models, SileroVad, testing::Values("silero_vad_v5.onnx", "silero_vad_v6.onnx"),
                         [](const auto & info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace quorvel::deps_test

/*
 * Runs a small model and a real speech network through Session and checks results, failures and
 * use from several threads. Inputs are named TensorRefs built over the caller's data, which the
 * tests keep alive until run returns; outputs come back as Tensors in the order requested.
 * Failures are returned as values that carry a stage, a message and sometimes the tensor's name.
 * load_session sits on top and turns a failure into one line of text with a prefix chosen by the
 * caller.
 */
#include "onnx/session.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "speech.h"
#include "test_scratch.h"

namespace quorvel::onnx {
namespace {

// The order matters to the thread test, which reads index 0 as f32 and index 1 as i32. The model's
// fourth output, x_positive, is left out because its element type cannot be read back.
const std::vector<std::string> kAllOutputs = {"x_plus_one", "ids_doubled", "pos_negated"};

Session basics(SessionOptions options = {}) {
    auto s = Session::from_file(ONNX_BASICS_MODEL, options);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return std::move(*s);
}

TEST(OnnxSession, RunsEachElementTypeByName) {
    auto session = basics();
    EXPECT_EQ(session.input_names(), (std::vector<std::string>{"x", "ids", "pos"}));
    EXPECT_EQ(session.output_names().size(), 4u);

    const std::vector<float> x = {0.5f, -1.0f, 2.0f, 3.0f, -4.0f, 0.0f};
    const std::vector<std::int32_t> ids = {1, -2, 3};
    // 1 << 40 does not fit in 32 bits, so a value narrowed on the way in or out would show in the
    // result.
    const std::vector<std::int64_t> pos = {std::int64_t{1} << 40, -5, 0};
    // Inputs in another order than the model declares them: binding is by name.
    const std::vector<Input> inputs = {{"pos", TensorRef(std::span(pos), {3})},
                                       {"x", TensorRef(std::span(x), {2, 3})},
                                       {"ids", TensorRef(std::span(ids), {3})}};
    // Outputs come back in the order asked for.
    const std::vector<std::string> wanted = {"pos_negated", "x_plus_one", "ids_doubled"};
    auto out = session.run(inputs, wanted);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_EQ(out->size(), 3u);

    const auto & neg = (*out)[0];
    EXPECT_EQ(neg.type(), ElementType::Int64);
    EXPECT_EQ(std::vector<std::int64_t>(neg.i64().begin(), neg.i64().end()),
              (std::vector<std::int64_t>{-(std::int64_t{1} << 40), 5, 0}));
    const auto & plus = (*out)[1];
    EXPECT_EQ(plus.shape(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(std::vector<float>(plus.f32().begin(), plus.f32().end()),
              (std::vector<float>{1.5f, 0.0f, 3.0f, 4.0f, -3.0f, 1.0f}));
    EXPECT_TRUE(plus.i64().empty());  // typed access of the wrong type gives nothing
    const auto & twice = (*out)[2];
    EXPECT_EQ(std::vector<std::int32_t>(twice.i32().begin(), twice.i32().end()), (std::vector<std::int32_t>{2, -4, 6}));
    // The caller's inputs are left alone.
    EXPECT_EQ(x[0], 0.5f);
}

TEST(OnnxSession, FailuresComeBackAsValuesWithTheirStage) {
    auto session = basics();
    const std::vector<float> x(6, 1.0f);
    const std::vector<std::int32_t> ids(3, 1);
    const std::vector<std::int64_t> pos(3, 1);
    // Starts from a valid set of inputs and swaps in the one with the same name, or appends it
    // when no name matches, so that each case differs from a working call in one respect. The
    // result for "nope" therefore has four inputs.
    const auto inputs_with = [&](Input replaced) {
        std::vector<Input> in = {{"x", TensorRef(std::span(x), {2, 3})},
                                 {"ids", TensorRef(std::span(ids), {3})},
                                 {"pos", TensorRef(std::span(pos), {3})}};
        for (auto & i : in)
            if (i.name == replaced.name) i = replaced;
        if (std::none_of(in.begin(), in.end(), [&](const Input & i) { return i.name == replaced.name; }))
            in.push_back(replaced);
        return in;
    };
    struct Case {
        const char * what;
        std::vector<Input> inputs;
        std::vector<std::string> outputs;
        Stage stage;
        std::string name;
    };
    // A shape that does not fit its data fails while the input is created: {3, 3} needs 9 values
    // and x has 6. Floats for ids have a valid shape of their own, so that mistake only surfaces
    // in the run. The tensor's name is expected where a single tensor is at fault during creation
    // or reading back, and is empty for failures of the run as a whole.
    const std::vector<Case> cases = {
        {"shape needs more values than given", inputs_with({"x", TensorRef(std::span(x), {3, 3})}), kAllOutputs,
         Stage::CreateInput, "x"},
        {"negative dimension", inputs_with({"ids", TensorRef(std::span(ids), {-3})}), kAllOutputs, Stage::CreateInput,
         "ids"},
        {"wrong element type for the input", inputs_with({"ids", TensorRef(std::span(x).first(3), {3})}), kAllOutputs,
         Stage::Run, ""},
        {"unknown input name", inputs_with({"nope", TensorRef(std::span(x), {6})}), kAllOutputs, Stage::Run, ""},
        {"unknown output name", inputs_with({"x", TensorRef(std::span(x), {2, 3})}), {"nope"}, Stage::Run, ""},
        {"output of an unsupported type", inputs_with({"x", TensorRef(std::span(x), {2, 3})}), {"x_positive"},
         Stage::ReadOutput, "x_positive"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto out = session.run(c.inputs, c.outputs);
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().stage, c.stage) << out.error().message;
        EXPECT_EQ(out.error().name, c.name);
        EXPECT_FALSE(out.error().message.empty());
    }
}

TEST(OnnxSession, LoadFailuresNameTheirStage) {
    auto missing = Session::from_file(quorvel::test::process_dir() / "no-such-model.onnx");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().stage, Stage::ReadModel);
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;

    // A directory is no model file: an error, not a huge allocation.
    auto dir = Session::from_file(quorvel::test::process_dir());
    ASSERT_FALSE(dir.has_value());
    EXPECT_EQ(dir.error().stage, Stage::ReadModel);
    EXPECT_NE(dir.error().message.find("Is a directory"), std::string::npos) << dir.error().message;

    const char junk[] = "this is not an onnx model";
    // No file is involved here, so the bytes get as far as building the session and fail there,
    // not at ReadModel.
    auto bad = Session::from_bytes(std::as_bytes(std::span(junk)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().stage, Stage::CreateSession);
}

// Each loader words its own failures; the cause follows, with the file's path where the loader asks.
TEST(OnnxSession, LoadSessionWordsEachStepAsItsLoaderSays) {
    const auto dir = quorvel::test::process_dir() / "load_session";
    std::filesystem::create_directories(dir);
    const auto junk = dir / "junk.onnx";
    {
        std::ofstream(junk) << "this is not an onnx model";
    }
    // The four strings are prefixes for the separate steps; the cases below reach the first, for a
    // file that cannot be read, and the last, for content that is no model. The fifth value of
    // named turns on read_names_file, which adds the path to read failures.
    const LoadTexts plain{"读: ", "建: ", "线程: ", "载: "};
    const LoadTexts named{"读: ", "建: ", "线程: ", "载: ", true};
    struct Case {
        const char * name;
        std::filesystem::path file;
        LoadTexts texts;
        std::string prefix, cause;
    };
    const Case cases[] = {
        {"missing", dir / "none.onnx", plain, "读: ", "No such file"},
        {"missing, named", dir / "none.onnx", named, "读: ", "No such file"},
        {"a directory", dir, plain, "读: ", "Is a directory"},
        {"not a model", junk, named, "载: ", ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        auto s = load_session(c.file, {.intra_op_threads = 1}, c.texts);
        ASSERT_FALSE(s.has_value());
        EXPECT_TRUE(s.error().starts_with(c.prefix)) << s.error();
        EXPECT_NE(s.error().find(c.cause), std::string::npos) << s.error();
        const bool read = c.prefix == "读: ";
        // The path in brackets is expected only when both conditions hold. "missing, named" must
        // end with it; "not a model" also uses named but fails after the file was read, so it must
        // not.
        EXPECT_EQ(s.error().ends_with(" (" + c.file.string() + ")"), read && c.texts.read_names_file) << s.error();
    }
    auto good = load_session(ONNX_BASICS_MODEL, {.intra_op_threads = 1}, plain);
    ASSERT_TRUE(good.has_value()) << good.error();
    EXPECT_EQ(good->input_names(), (std::vector<std::string>{"x", "ids", "pos"}));
}

TEST(OnnxSession, OneSessionServesSeveralThreads) {
    // With one intra-op thread per run, the concurrency under test comes from the four workers
    // sharing the session.
    auto session = basics(SessionOptions{.intra_op_threads = 1});
    std::vector<std::thread> workers;
    // Each worker increments only its own element, so no lock is needed, and the totals are read
    // after the joins.
    std::vector<int> good(4, 0);
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < 50; ++i) {
                // The value is unique to the worker and the round, since i stays below 100: worker
                // 2 in round 7 sends 207 and must get 208 back. Results mixed up between threads
                // would not match.
                const std::vector<float> x(8, static_cast<float>(w * 100 + i));
                const std::vector<std::int32_t> ids(4, w);
                const std::vector<std::int64_t> pos(4, i);
                const std::vector<Input> in = {{"x", TensorRef(std::span(x), {2, 4})},
                                               {"ids", TensorRef(std::span(ids), {4})},
                                               {"pos", TensorRef(std::span(pos), {4})}};
                auto out = session.run(in, kAllOutputs);
                // A failed run or a wrong value is simply not counted, and shows up as a total
                // below 50 for that worker.
                if (out && (*out)[0].f32()[7] == static_cast<float>(w * 100 + i) + 1.0f && (*out)[1].i32()[0] == 2 * w)
                    ++good[w];
            }
        });
    for (auto & t : workers) t.join();
    EXPECT_EQ(good, (std::vector<int>{50, 50, 50, 50}));
}

// Silero VAD, the one real speech network at hand, on espeak-ng speech against digital silence:
// exercises f32 audio, an f32 recurrent state fed back between calls and an i64 scalar input.
TEST(OnnxSession, SileroFindsSpeechInRealAudio) {
    const auto model = std::filesystem::path(QUORVEL_SILERO_DIR) / "silero_vad_v5.onnx";
    if (!std::filesystem::exists(model)) GTEST_SKIP() << "Silero VAD not fetched: " << model;
    auto session = Session::from_file(model);
    ASSERT_TRUE(session.has_value()) << session.error().message;
    auto speech = test::espeak_speech("the quick brown fox jumps over the lazy dog");
    // More than one second of audio at the 16000 Hz rate passed to the model below. This also
    // guarantees at least one full window, so the mean never divides by zero.
    ASSERT_GT(speech.size(), 16000u) << "espeak-ng or sox did not produce speech";

    // Feeds the audio in steps of 512 samples and averages the first output value. Samples after
    // the last full step are dropped: 1300 samples give two windows and leave 276 unused. State
    // and context start at zero on each call, so the speech run cannot influence the silence run.
    // A failed run is recorded and ends the loop with -1.0.
    const auto mean_probability = [&](const std::vector<float> & audio) {
        Tensor state = Tensor::zeros(ElementType::Float32, {2, 1, 128});
        const std::vector<std::int64_t> sr = {16000};
        std::vector<float> window(64 + 512, 0.0f);  // v5 wants 64 samples of context before each 512
        double sum = 0;
        int n = 0;
        for (std::size_t off = 0; off + 512 <= audio.size(); off += 512) {
            // Saves the tail of the previous window as context before the next copy overwrites it.
            // On the first pass the tail is still zeros.
            std::copy(window.end() - 64, window.end(), window.begin());
            std::copy(audio.begin() + static_cast<std::ptrdiff_t>(off),
                      audio.begin() + static_cast<std::ptrdiff_t>(off + 512), window.begin() + 64);
            // The shape {1, 576} is the 64 context samples plus the 512 new ones. The empty shape
            // makes sr a scalar.
            const std::vector<Input> in = {{"input", TensorRef(std::span<const float>(window), {1, 576})},
                                           {"state", TensorRef(state)},
                                           {"sr", TensorRef(std::span(sr), {})}};
            auto out = session->run(in, std::vector<std::string>{"output", "stateN"});
            EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
            if (!out) return -1.0;
            sum += (*out)[0].f32()[0];
            ++n;
            // Replaced only after the run has finished with the old state; the next pass builds
            // its inputs anew and so refers to the new one.
            state = std::move((*out)[1]);
        }
        return sum / n;
    };
    const double on_speech = mean_probability(speech);
    const double on_silence = mean_probability(std::vector<float>(speech.size(), 0.0f));
    EXPECT_GT(on_speech, 0.5);
    EXPECT_LT(on_silence, 0.1);
}

}  // namespace
}  // namespace quorvel::onnx

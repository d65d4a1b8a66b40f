// ONNX Runtime through its C++ API on a graph written at test time, checked against numpy.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <onnxruntime_cxx_api.h>

#include "spawn.h"
#include "test_scratch.h"

// Headers newer than the library crash at the first call; the reverse is served fine.
static_assert(ORT_API_VERSION <= 22, "ONNX Runtime headers are newer than the 1.22 library");

namespace quorvel::deps_test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A file that cannot be opened gives an empty vector, which the caller has to check for.
std::vector<char> read_bytes(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<int64_t> shape_of(const json & j) { return j.at("shape").get<std::vector<int64_t>>(); }

TEST(OnnxRuntime, GeneratedGraphMatchesNumpy) {
    const fs::path dir = quorvel::test::scratch_dir("onnx");
    // The script has to leave both the model and the expected arrays in dir. A non-zero result,
    // including -1 for a failed start or a timeout, ends the test before either is read.
    ASSERT_EQ(run_program({QUORVEL_PYTHON, std::string(QUORVEL_SOURCE_DIR) + "/tools/fixtures/onnx_smoke.py",
                           dir.string()}),
              0);
    const json expected = json::parse(std::ifstream(dir / "smoke_expected.json"));
    const auto model = read_bytes(dir / "smoke.onnx");
    ASSERT_FALSE(model.empty());

    // One environment per process; sessions are made from model bytes held in memory.
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "quorvel-deps-test");
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(2);
    Ort::Session session(env, model.data(), model.size(), options);

    Ort::AllocatorWithDefaultOptions alloc;
    ASSERT_EQ(session.GetInputCount(), 2u);
    // The name comes back in an owning pointer that frees it through alloc, so it is copied into a
    // string while that temporary still exists.
    EXPECT_EQ(std::string(session.GetInputNameAllocated(0, alloc).get()), "features");
    EXPECT_EQ(std::string(session.GetInputNameAllocated(1, alloc).get()), "ids");

    const auto & in = expected.at("inputs");
    // The tensors made below wrap this memory without copying it, so both vectors must stay alive
    // and keep their size until Run has returned.
    auto features = in.at("features").at("data").get<std::vector<float>>();
    auto ids = in.at("ids").at("data").get<std::vector<int64_t>>();
    const auto features_shape = shape_of(in.at("features"));
    const auto ids_shape = shape_of(in.at("ids"));
    auto mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<Ort::Value> inputs;
    inputs.push_back(Ort::Value::CreateTensor<float>(mem, features.data(), features.size(), features_shape.data(),
                                                     features_shape.size()));
    inputs.push_back(
        Ort::Value::CreateTensor<int64_t>(mem, ids.data(), ids.size(), ids_shape.data(), ids_shape.size()));

    const char * in_names[] = {"features", "ids"};
    const char * out_names[] = {"logits", "best"};
    // Values are matched to names by position: inputs[0] is fed to features and inputs[1] to ids,
    // and the results follow out_names, so out[0] is logits and out[1] is best.
    auto out = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), inputs.size(), out_names, 2);
    ASSERT_EQ(out.size(), 2u);

    const auto & want = expected.at("outputs");
    const auto logits = want.at("logits").at("data").get<std::vector<float>>();
    auto info = out[0].GetTensorTypeAndShapeInfo();
    // The element type is checked first because GetTensorData only gives a typed view of the raw
    // buffer and converts nothing.
    EXPECT_EQ(info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    EXPECT_EQ(info.GetShape(), shape_of(want.at("logits")));
    // The loop below indexes got by the expected length, so a different count must stop the test
    // here.
    ASSERT_EQ(info.GetElementCount(), logits.size());
    const float * got = out[0].GetTensorData<float>();
    for (std::size_t i = 0; i < logits.size(); ++i) EXPECT_NEAR(got[i], logits[i], 1e-5f) << "logits[" << i << "]";

    const auto best = want.at("best").at("data").get<std::vector<int64_t>>();
    auto best_info = out[1].GetTensorTypeAndShapeInfo();
    EXPECT_EQ(best_info.GetElementType(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
    ASSERT_EQ(best_info.GetElementCount(), best.size());
    const int64_t * got_best = out[1].GetTensorData<int64_t>();
    // Integers have to match exactly, while the float logits above are allowed 1e-5 of rounding
    // difference.
    EXPECT_EQ(std::vector<int64_t>(got_best, got_best + best.size()), best);
}

}  // namespace
}  // namespace quorvel::deps_test

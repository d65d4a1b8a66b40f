/*
 * Checks how a model type is read from JSON, how create_engine routes a type to one slot of
 * EngineConstructors, and what a FakeModel answers about its sample limit and hotwords. The
 * factory tests fill the slots with lambdas that return a FakeModel or an error, so the slot
 * reached, the texts passed to it and the handling of its result can all be compared without
 * loading a real model.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "transcribe/asr_model/engine_factory.h"

namespace enginetest {
namespace {

using T = AsrModelType;
using nlohmann::json;

TEST(ModelTypeArgument, NamesAndSingleNullMembersReadOthersAreRejected) {
    EXPECT_EQ(read_asr_model_type(json("SenseVoiceSmall")), T::SenseVoiceSmall);
    EXPECT_EQ(read_asr_model_type(json{{"SenseVoiceSmall", nullptr}}), T::SenseVoiceSmall);
    EXPECT_EQ(read_asr_model_type(json("Qwen3Asr1_7B")), T::Qwen3Asr1_7B);
    // Matching is exact in case and in shape: a plain string, or an object with one known name
    // whose value is null. The object with the value 1 fails on that value alone. json::array is
    // spelled out because nlohmann::json would otherwise choose the type from the brace list.
    const json rejected[] = {
        json("sensevoicesmall"),
        json{{"SenseVoiceSmall", nullptr}, {"FunAsrNano", nullptr}},
        json::object(),
        json{{"SenseVoiceSmall", 1}},
        json{{"Whisper", nullptr}},
        json(5),
        json(nullptr),
        json::array({"SenseVoiceSmall"}),
    };
    for (const auto & v : rejected) EXPECT_FALSE(read_asr_model_type(v)) << v.dump();
}

// Each constructor slot gets exactly the texts its signature names.
TEST(EngineFactory, EachTypeReachesItsOwnConstructorWithItsArguments) {
    auto live = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> seen;
    EngineConstructors c;
    // The returned lambda outlives this call, so it copies t and tag; seen and live are locals of
    // the test and can stay references.
    auto plain = [&](T t, const char * tag) {
        return [&, t, tag]() -> EngineResult {
            seen.push_back(tag);
            return std::make_shared<FakeModel>(t, live);
        };
    };
    c.paraformer_chinese = plain(T::ParaformerChinese, "zh");
    c.paraformer_english = plain(T::ParaformerEnglish, "en");
    c.paraformer_contextual = plain(T::ParaformerChineseContextual, "ctx");
    c.sense_voice = [&](const std::string & lang) -> EngineResult {
        seen.push_back("sv " + lang);
        return std::make_shared<FakeModel>(T::SenseVoiceSmall, live);
    };
    c.gguf = [&](T t, const std::string & accel, const std::string & lang) -> EngineResult {
        seen.push_back("gguf " + std::string(to_name(t)) + " " + accel + " " + lang);
        return std::make_shared<FakeModel>(t, live);
    };
    for (auto t : kAllAsrModelTypes) {
        auto made = create_engine(c, t, "gpu:x", "de");
        ASSERT_TRUE(made);
        EXPECT_EQ((*made)->model_type(), t);
    }
    // The order is that of kAllAsrModelTypes, so reordering that list changes this expectation.
    // Two types share the gguf slot and are told apart by its first argument.
    EXPECT_EQ(seen, (std::vector<std::string>{"zh", "en", "ctx", "gguf FunAsrNano gpu:x de",
                                              "gguf Qwen3Asr1_7B gpu:x de", "sv de"}));
}

TEST(EngineFactory, AnEmptySlotOrANullEngineIsUnavailableAndErrorsPassUnchanged) {
    EngineConstructors c;
    EXPECT_EQ(create_engine(c, T::SenseVoiceSmall, "auto", "auto").error(),
              "该模型类型的识别引擎不可用: SenseVoiceSmall");
    // A null pointer is still a success to std::expected, so create_engine has to test the pointer
    // as well as the result.
    c.paraformer_chinese = []() -> EngineResult { return std::shared_ptr<AsrModel>(); };
    EXPECT_EQ(create_engine(c, T::ParaformerChinese, "auto", "auto").error(),
              "该模型类型的识别引擎不可用: ParaformerChinese");
    c.gguf = [](T, const std::string &, const std::string &) -> EngineResult {
        return std::unexpected("模型文件未就绪: Fun-ASR-Nano");
    };
    EXPECT_EQ(create_engine(c, T::FunAsrNano, "auto", "auto").error(), "模型文件未就绪: Fun-ASR-Nano");
}

TEST(AsrModelDefaults, NoSampleLimitAndHotwordsCompleteAtOnce) {
    FakeModel m(T::ParaformerChinese, std::make_shared<std::atomic<int>>(0));
    EXPECT_FALSE(m.max_audio_samples());
    EXPECT_TRUE(m.apply_hotwords({}).get());
    EXPECT_TRUE(m.apply_hotwords({"热词", "Quorvel"}).get());
}

}  // namespace
}  // namespace enginetest

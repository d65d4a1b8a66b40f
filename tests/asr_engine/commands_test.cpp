/*
 * Calls the speech-engine commands by name with JSON arguments and checks their answers together
 * with the state they leave. Each test has its own Rig on a scratch directory, and several first
 * bring a model to ready. Results go through outcome(), which flattens success and both kinds of
 * failure into one string to compare. The table cases of a test run in order on the same Rig, so a
 * refused value must leave the last accepted one in place, which the getters afterwards confirm.
 */
#include "rig.h"

namespace enginetest {
namespace {

using T = AsrModelType;

struct CommandsTest : ::testing::Test {
    Rig rig{scratch("asr_engine")};

    // "(ok)", the CommandError's key and message, or the plain failure text.
    std::string outcome(const ipc::Result & r) {
        if (r) return "(ok)";
        if (const auto * e = std::get_if<quorvel::error::CommandError>(&r.error()))
            return std::to_string(e->code) + " " + e->error_key + " " + e->message;
        // The prefix keeps plain-text failures apart from a CommandError, whose text begins with
        // its code.
        return "text: " + std::get<std::string>(r.error());
    }
};

TEST_F(CommandsTest, AccelerationValuesAreCheckedAgainstTheDeviceList) {
    rig.start_ready(T::ParaformerChinese);  // acceleration changes are then only saved
    // The device id is itself the text of a JSON array. A value selects it as "gpu:" followed by
    // that exact text, so the same array ending in "1" is refused.
    rig.gpus = {{R"(["Vulkan","id","0"])", "Test GPU", 2048}};
    const std::string refused = "3001 error.validation.failed 请选择可用的硬件加速设备";
    const std::pair<std::string, std::string> cases[] = {
        {"auto", "(ok)"},
        {"cpu", "(ok)"},
        {R"(gpu:["Vulkan","id","0"])", "(ok)"},
        {"gpu:", refused},
        {"Auto", refused},
        {"CPU", refused},
        {R"(gpu:["Vulkan","id","1"])", refused},
        {"vulkan", refused},
    };
    for (const auto & [value, want] : cases)
        EXPECT_EQ(outcome(rig.call("set_gguf_acceleration", {{"value", value}})), want) << value;
    // Five refused values came after this one was accepted, and none of them replaced it.
    EXPECT_EQ(rig.call("get_gguf_acceleration").value(), R"(gpu:["Vulkan","id","0"])");
}

TEST_F(CommandsTest, LanguagesAreCheckedPerModelType) {
    // None of the types changed below is the current model, so these cases are about the checks
    // and the stored value, not about reloading.
    rig.start_ready(T::ParaformerChinese);
    const std::string refused = "3001 error.validation.failed 请选择可用的识别语言";
    struct Case {
        const char * type;
        const char * value;
        std::string want;
    };
    // Matching is exact, so "DE" fails where "de" passes, and each type has its own list: "de" is
    // fine for Qwen3Asr1_7B but not for SenseVoiceSmall. ParaformerEnglish refuses even "en".
    const Case cases[] = {
        {"FunAsrNano", "zh", refused},        {"FunAsrNano", "auto", "(ok)"},
        {"SenseVoiceSmall", "de", refused},   {"SenseVoiceSmall", "yue", "(ok)"},
        {"Qwen3Asr1_7B", "de", "(ok)"},       {"Qwen3Asr1_7B", "DE", refused},
        {"ParaformerEnglish", "en", refused},
    };
    for (const auto & c : cases)
        EXPECT_EQ(outcome(rig.call("set_asr_language", {{"modelType", c.type}, {"value", c.value}})), c.want)
            << c.type << " " << c.value;
    EXPECT_EQ(rig.call("get_asr_language", {{"modelType", "Qwen3Asr1_7B"}}).value(), "de");
    // A model type may also be given as an object with the name as its single key and null as its
    // value; it reads the same setting as the plain name.
    EXPECT_EQ(rig.call("get_asr_language", {{"modelType", {{"SenseVoiceSmall", nullptr}}}}).value(), "yue");
}

TEST_F(CommandsTest, ALanguageChangeForTheCurrentModelReloadsIt) {
    rig.start_ready(T::FunAsrNano);
    ASSERT_TRUE(rig.call("set_asr_language", {{"modelType", "FunAsrNano"}, {"value", "auto"}}));
    // One engine build comes from the start and the second from the reload.
    EXPECT_EQ(rig.factory.calls().size(), 2u);
    EXPECT_EQ(rig.statuses().size(), 3u);
}

TEST_F(CommandsTest, AStoredLanguageOutsideTheListReadsAsAuto) {
    // Written straight into the settings, because set_asr_language would refuse "de" for this
    // model.
    ASSERT_TRUE(rig.settings.update_ui_settings([](settings::UiSettings & u) { u.asr_languages["SenseVoiceSmall"] = "de"; }));
    EXPECT_EQ(rig.call("get_asr_language", {{"modelType", "SenseVoiceSmall"}}).value(), "auto");
}

TEST_F(CommandsTest, ModelTypeArgumentsOfTheWrongFormFailBeforeAnyWork) {
    // A name in the wrong case, a number, and an object with two keys where exactly one is
    // expected.
    for (const json & bad : {json("sensevoicesmall"), json(5), json{{"A", nullptr}, {"B", nullptr}}}) {
        auto r = rig.call("set_asr_model_type", {{"modelType", bad}});
        EXPECT_TRUE(outcome(r).starts_with("text: ")) << bad.dump();
    }
    EXPECT_TRUE(outcome(rig.call("set_asr_model_type")).starts_with("text: "));
    // No status was reported, so the arguments were turned down before any engine work began.
    EXPECT_TRUE(rig.statuses().empty());
}

TEST_F(CommandsTest, ModelTypeCommandSwitchesAndReportsTheCurrentModel) {
    // With no model started the answer is null, not an error.
    EXPECT_EQ(rig.call("get_current_asr_model_type").value(), nullptr);
    rig.start_ready(T::ParaformerChinese);
    rig.complete(T::SenseVoiceSmall);
    EXPECT_EQ(outcome(rig.call("set_asr_model_type", {{"modelType", {{"SenseVoiceSmall", nullptr}}}})), "(ok)");
    EXPECT_EQ(rig.call("get_current_asr_model_type").value(), "SenseVoiceSmall");
    // FunAsrNano was not completed as SenseVoiceSmall was above, so the switch is refused.
    EXPECT_EQ(outcome(rig.call("set_asr_model_type", {{"modelType", "FunAsrNano"}})),
              "0 settings.model_not_ready 模型文件未就绪，请先下载");
}

TEST_F(CommandsTest, ListsAnswerSixModelsAndNoGpusWithoutALibraryDevice) {
    EXPECT_EQ(rig.call("get_gguf_gpu_devices").value(), json::array());
    // 3073 is not a whole number of gigabytes, so rounding on the way to totalVramMb would show.
    rig.gpus = {{"k", "", 3 * 1024 + 1}};
    rig.gpus[0].name = "dev0";
    EXPECT_EQ(rig.call("get_gguf_gpu_devices").value(),
              json::array({{{"id", "k"}, {"name", "dev0"}, {"totalVramMb", 3073}}}));

    const auto models = rig.call("get_available_asr_models").value();
    ASSERT_EQ(models.size(), 6u);
    // The order of the list is part of what is checked, and the fixed indexes below rely on it.
    const char * order[] = {"ParaformerChinese", "ParaformerEnglish", "ParaformerChineseContextual",
                            "SenseVoiceSmall",   "FunAsrNano",        "Qwen3Asr1_7B"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(models[i]["modelType"], order[i]);
        EXPECT_EQ(models[i]["isDownloaded"], false);
    }
    // The total is 25: a model's size includes the helper models it needs, with both punc files
    // counted.
    EXPECT_EQ(models[0]["downloadSize"], 10 + 5 + 7 + 3);  // rec-0, vad, punc (two files)
    EXPECT_EQ(models[3]["downloadSize"], 15 + 5);
    // "auto" is not listed here, although it is what an unlisted stored language reads as.
    EXPECT_EQ(models[3]["languages"], json::array({"zh", "en", "yue", "ja", "ko"}));
}

}  // namespace
}  // namespace enginetest

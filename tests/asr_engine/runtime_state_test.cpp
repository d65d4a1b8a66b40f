/*
 * Pins the JSON that AsrRuntimeState::snapshot gives for a default state and for an error state,
 * then shows that its error fields depend on the status.
 */
#include <gtest/gtest.h>

#include "transcribe/engine/asr_runtime_state.h"

namespace quorvel::transcribe {
namespace {

TEST(EngineStatus, Snapshot) {
    // The whole text is compared, so a renamed or added key fails here, and unset fields have to
    // appear as null instead of being left out.
    EXPECT_EQ(AsrRuntimeState{}.snapshot().dump(),
              R"({"error":null,"errorKey":null,"errorReason":null,"loadedModel":null,"revision":0,"savedModel":"ParaformerChinese","status":"loading","targetModel":null})");

    AsrRuntimeState s;
    s.status = AsrStatus::Error;
    s.error_message = "模型加载失败，请重试";
    s.error_key = "settings.model_load_failed";
    s.target_model = asr_model_type::AsrModelType::Qwen3Asr1_7B;
    s.loaded_model = asr_model_type::AsrModelType::SenseVoiceSmall;
    s.saved_model = asr_model_type::AsrModelType::Qwen3Asr1_7B;
    s.revision = 7;
    EXPECT_EQ(s.snapshot().dump(),
              R"({"error":"模型加载失败，请重试","errorKey":"settings.model_load_failed","errorReason":null,"loadedModel":"SenseVoiceSmall","revision":7,"savedModel":"Qwen3Asr1_7B","status":"error","targetModel":"Qwen3Asr1_7B"})");

    // A download's reason shows with its error only.
    s.error_reason = "error.download.network";
    EXPECT_EQ(s.snapshot()["errorReason"], "error.download.network");

    // Leftover error texts are not shown once the engine is ready again.
    s.status = AsrStatus::Ready;
    // The members of s still hold their texts: snapshot() hides them by status, so its result is
    // right even if they were not cleared on the way back to Ready.
    EXPECT_TRUE(s.snapshot()["error"].is_null());
    EXPECT_TRUE(s.snapshot()["errorKey"].is_null());
    EXPECT_TRUE(s.snapshot()["errorReason"].is_null());
    EXPECT_EQ(s.snapshot()["status"], "ready");
}

}  // namespace
}  // namespace quorvel::transcribe

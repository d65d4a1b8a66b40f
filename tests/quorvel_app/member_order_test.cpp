// Results and event payloads reach the page with their members in the order the records declare
// them (maps in byte order of their keys), compared as the text the page receives.
#include <gtest/gtest.h>

#include "harness.h"
#include "microphone_preview/microphone_preview.h"

namespace quorvel::app::testing {
namespace {

using nlohmann::json;

// Runs commands against one Harness and compares the dumped JSON with literal text, so a member
// that moves within an object shows up as a difference. The test first sets up what the answers
// depend on: a microphone, a file to import, one setting and one published engine state. The rows
// then get their text from a command's answer, from the last event the fake shell recorded, or
// from an event record built in place. A row is compared whole, or only at its start where the
// rest is not pinned down, such as the number after `updatedAtMs`.
struct Row {
    const char * what;
    std::string text;      // as the page receives it
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix = false;
};

// Dumps the value without looking at `ok`, so a refused command gives the text of its error; the
// CommandError row relies on this.
std::string answer_text(Harness & h, const char * command, const json & args = json::object()) {
    return h.call(command, args).value.dump();
}

// Takes the last event of that name and does not wait for one, so whatever emits it must have run
// before the row is built. With none recorded, the placeholder fails the comparison and shows in
// its message, where `back()` on an empty list would be undefined.
std::string event_text(Harness & h, const char * name) {
    const auto all = h.shell.emitted(name);
    return all.empty() ? "(no event)" : all.back().payload.dump();
}

TEST(MemberOrder, ResultsAndEventsKeepTheirDeclaredOrder) {
    Harness h;
    h.audio->add({.id = "m", .name = std::string("Mic")});
    h.audio->set_default("m");
    spit(h.data_dir() / "in.txt", "A\nB\n");
    // Nothing creates this path, which is what makes the import in the last row fail.
    const auto missing = (h.dir / "missing.json").string();
    // Both settings rows expect `filter_filler_words` to be true.
    ASSERT_TRUE(h.call("set_filter_filler_words_setting", {{"enabled", true}}).ok);
    // The callback changes no field; the engine status rows expect the state at revision 1.
    h.services->asr.publish_runtime_state([](AsrRuntimeState &) {});

    // A braced list is evaluated from top to bottom, and all texts are gathered before the first
    // check. In the map rows byte order decides: `targetModel` comes before `taskState` because r
    // sorts before s.
    const Row rows[] = {
        {"AiSettings", answer_text(h, "get_ai_settings"),
         R"({"global":{"enabled":false,"current_provider":"zhipu","current_model":"glm-4-flash","current_prompt_id":"default","timeout_ms":60000},"prompts":[{"id":"default","name":"纠错模式","content":)",
         true},
        {"SystemSettingsSnapshot", answer_text(h, "get_system_settings_snapshot"),
         R"({"preference":{"filter_filler_words":true,"save_dataset":false,"punctuation_mode":)", true},
        {"settings-state-updated", event_text(h, "settings-state-updated"), R"({"preference":{"filter_filler_words":true,)",
         true},
        {"engine status (a map, taskState added)", answer_text(h, "get_asr_engine_status"),
         R"({"error":null,"errorKey":null,"errorReason":null,"loadedModel":null,"revision":1,"savedModel":"ParaformerChinese","status":"loading","targetModel":null,"taskState":{"busy":false,"revision":0}})"},
        {"asr-engine-status", event_text(h, "asr-engine-status"),
         R"({"error":null,"errorKey":null,"errorReason":null,"loadedModel":null,"revision":1,"savedModel":"ParaformerChinese","status":"loading","targetModel":null,"taskState":{"busy":false,"revision":0}})"},
        {"AsrModelInfo", answer_text(h, "get_available_asr_models"),
         R"x([{"modelType":"ParaformerChinese","displayName":"paraformer-large-zh-cn(专用中文模型)","isDownloaded":false,"downloadSize":)x",
         true},
        {"AvailableMicrophoneInfo", answer_text(h, "list_available_microphones"), R"([{"name":"Mic","isDefault":true}])"},
        {"MicrophonePreviewStateSnapshot", answer_text(h, "get_microphone_preview_state"),
         R"({"status":"idle","source":null,"deviceName":null,"signalDetected":false,"level":0.0,"message":null,"updatedAtMs":)",
         true},
        {"microphone-preview-state",
         microphone_preview::MicrophonePreviewStateEvent{"settings", microphone_preview::MicrophonePreviewStatus::Active,
                                                         "Mic", true, std::nullopt, 5}
             .to_json()
             .dump(),
         R"({"source":"settings","status":"active","deviceName":"Mic","signalDetected":true,"message":null,"updatedAtMs":5})"},
        {"microphone-preview-level",
         microphone_preview::MicrophonePreviewLevelEvent{"settings", std::nullopt, 0.25f, 0.5f, false, 7}.to_json().dump(),
         R"({"source":"settings","deviceName":null,"rawLevel":0.25,"displayLevel":0.5,"signalDetected":false,"updatedAtMs":7})"},
        {"hotword import", answer_text(h, "import_hotwords", {{"filePath", (h.data_dir() / "in.txt").string()}}),
         R"({"hotwords":["A","B"],"importedCount":2,"skippedDuplicateCount":0,"totalCount":2})"},
        {"CommandError with details (a map)", answer_text(h, "import_replace_dict", {{"filePath", missing}}),
         R"x({"code":5010,"details":"No such file or directory (os error 2)","errorKey":"error.file.not_found","message":"文件不存在"})x"},
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.what);
        // `substr` stops at the end of the text, so an answer shorter than `expected` fails the
        // comparison and does not throw.
        if (r.prefix)
            EXPECT_EQ(r.text.substr(0, r.expected.size()), r.expected) << r.text;
        else
            EXPECT_EQ(r.text, r.expected);
    }
}

}  // namespace
}  // namespace quorvel::app::testing

/*
 * Runs the recording commands through their table rows, as a caller that knows only a command's
 * name and JSON arguments would. Each test builds the rows over its own runtime and scripted
 * notifier, then changes either one and checks what the handlers return. This covers the recording
 * state, the session snapshot, and both successful and failed notifications.
 */
#include "recording/commands.h"

#include <gtest/gtest.h>

namespace quorvel::recording {
namespace {

// Records a notification before it looks at failure, so sent counts attempts, including those that
// return an error.
class ScriptedNotifier final : public platform::shell::Notifier {
public:
    platform::shell::Result<void> notify(std::string_view title, std::string_view body) override {
        sent.emplace_back(title, body);
        if (failure) return std::unexpected(*failure);
        return {};
    }
    std::optional<std::string> failure;
    std::vector<std::pair<std::string, std::string>> sent;
};

// Omitted args arrive as JSON null and are handed on as an empty object. An unknown name fails the
// test but still returns a successful null result, so the caller runs on.
ipc::Result call(const std::vector<ipc::CommandSpec> & rows, std::string_view name, const nlohmann::json & args = {}) {
    for (const auto & r : rows)
        if (r.name == name) {
            EXPECT_EQ(r.mode, ipc::Mode::Sync);
            return r.handler(args.is_null() ? nlohmann::json::object() : args);
        }
    ADD_FAILURE() << "no command " << name;
    return nlohmann::json();
}

TEST(RecordingCommands, StateAndSnapshot) {
    SharedRecordingRuntime recording;
    ScriptedNotifier notifier;
    const auto rows = recording_commands(recording, notifier);
    EXPECT_EQ(call(rows, "get_recording_state").value(), false);
    // The 5 passed here comes back as startedAtMs, and the first session gets id 1. The state
    // already reads true while the phase is still "starting".
    recording.with([](RecordingRuntime & r) { r.begin_session({}, 5); });
    EXPECT_EQ(call(rows, "get_recording_state").value(), true);
    const auto snapshot = call(rows, "get_recording_session_snapshot").value();
    EXPECT_EQ(snapshot["sessionId"], 1);
    EXPECT_EQ(snapshot["phase"], "starting");
    EXPECT_EQ(snapshot["startedAtMs"], 5);
}

TEST(RecordingCommands, NotificationAndItsFailure) {
    SharedRecordingRuntime recording;
    ScriptedNotifier notifier;
    const auto rows = recording_commands(recording, notifier);
    auto ok = call(rows, "show_recording_notification", {{"title", "麦克风"}, {"body", "设备断开"}});
    ASSERT_TRUE(ok.has_value());
    EXPECT_TRUE(ok->is_null());
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0], (std::pair<std::string, std::string>{"麦克风", "设备断开"}));

    notifier.failure = "org.freedesktop.Notifications unavailable";
    // A notifier failure becomes a CommandError with its own code and key, the notifier's text
    // kept in details.
    auto failed = call(rows, "show_recording_notification", {{"title", "t"}, {"body", "b"}});
    ASSERT_FALSE(failed.has_value());
    const auto * e = std::get_if<error::CommandError>(&failed.error());
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, 4102);
    EXPECT_EQ(e->error_key, "error.microphone.notification_failed");
    EXPECT_EQ(e->message, "系统通知发送失败");
    EXPECT_EQ(e->details, "org.freedesktop.Notifications unavailable");

    // A missing argument is reported as a plain string instead of a CommandError. The count stays
    // at 2: one delivered, one failed attempt.
    auto missing = call(rows, "show_recording_notification", {{"title", "t"}});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<std::string>(missing.error()));
    EXPECT_EQ(notifier.sent.size(), 2u);  // the body was missing: nothing was sent
}

}  // namespace
}  // namespace quorvel::recording

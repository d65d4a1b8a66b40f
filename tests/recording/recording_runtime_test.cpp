/*
 * Drives the recording state machine through its transitions and pins the JSON the front end
 * receives. A session goes from Starting to Recording to Finishing and back to Idle, and a call
 * that does not fit the phase or the session id returns an empty or false result. Each table case
 * gets a new runtime, and the shared invariants are checked once it has run. Accepted changes to
 * the snapshot raise its revision, which also serves as the identity of a stored notice. The last
 * test goes through the locked wrapper that other threads use.
 */
#include "recording/recording_runtime.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace quorvel::recording {
namespace {

// The largest value the id and revision counters can hold, used to check what happens at the top
// of their range.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// What must hold after every operation, whatever it did.
void expect_invariants(const RecordingRuntime & r) {
    // The snapshot has to mirror the active session. is_recording means that a session is in
    // flight, so it is true while starting and finishing too, not only in the Recording phase.
    const auto & s = r.snapshot();
    EXPECT_EQ(s.is_recording, r.active().has_value());
    EXPECT_EQ(s.phase, r.active() ? r.active()->phase : RecordingPhase::Idle);
    // Idle is kept for the absence of a session. An active session in Idle would satisfy the phase
    // check above while contradicting is_recording, so it is ruled out separately.
    if (r.active()) {
        EXPECT_NE(r.active()->phase, RecordingPhase::Idle);
    }
}

// The final 0 is the notice's revision. It is only a filler, as the runtime sets the real one when
// it stores the notice.
RecordingFeedback device_error(std::string device = "USB Mic") {
    return {RecordingFeedbackKind::DeviceError, std::move(device), 5000, 0};
}

// A session begun at t and marked recording on `device`; returns its id.
std::uint64_t recording_session(RecordingRuntime & r, const std::string & device, std::uint64_t t = 1000) {
    // The result is dereferenced unchecked, so no session may be in flight when this is called. It
    // uses two revisions, one to begin and one to mark.
    const auto id = r.begin_session({}, t)->session_id;
    EXPECT_TRUE(r.mark_recording(id, CaptureMode::SessionStream, device));
    return id;
}

// A session that went all the way to completion without a notice.
std::uint64_t finished_session(RecordingRuntime & r, const std::string & device) {
    // The finish must be claimed before it can be completed, since complete_finish refuses a
    // session that is still recording. Afterwards the runtime is free to begin another session.
    const auto id = recording_session(r, device);
    EXPECT_TRUE(r.try_finish(id, FinishReason::UserStop));
    EXPECT_TRUE(r.complete_finish(id, std::nullopt));
    return id;
}

// The name is printed with any failure, and run receives the runtime by reference, so a case may
// even replace it as a whole. A failed ASSERT returns from the case's lambda only, so the
// invariants are still checked after it.
struct Case {
    const char * name;
    std::function<void(RecordingRuntime &)> run;
};

const Case kCases[] = {
    {"first session gets id 1, snapshots before it name none",
     [](RecordingRuntime & r) {
         // The id is empty, not 0, until a session begins. Beginning one takes both counters to 1
         // and already counts as recording, though the health stays unset until the device runs.
         EXPECT_FALSE(r.snapshot().session_id);
         const auto begun = r.begin_session({}, 42);
         ASSERT_TRUE(begun);
         EXPECT_EQ(begun->session_id, 1u);
         EXPECT_EQ(begun->snapshot.session_id, 1u);
         EXPECT_EQ(begun->snapshot.revision, 1u);
         EXPECT_EQ(begun->snapshot.phase, RecordingPhase::Starting);
         EXPECT_TRUE(begun->snapshot.is_recording);
         EXPECT_EQ(begun->snapshot.started_at_ms, 42u);
         EXPECT_FALSE(begun->snapshot.health);
     }},
    {"a second begin is refused in every phase and leaves the first session alone",
     [](RecordingRuntime & r) {
         // The whole snapshot is compared, so a refused begin may not even use up a revision. The
         // template is read from the active session, because the snapshot does not carry the
         // context.
         const auto id = r.begin_session({.template_id = "t1", .shortcut = {}}, 1)->session_id;
         auto refused_now = [&] {
             const auto before = r.snapshot();
             EXPECT_FALSE(r.begin_session({.template_id = "t2", .shortcut = {}}, 2));
             EXPECT_EQ(r.snapshot(), before);
             EXPECT_EQ(r.active()->session_id, id);
             EXPECT_EQ(r.active()->context.template_id, "t1");
         };
         refused_now();  // starting
         r.mark_recording(id, CaptureMode::Persistent, "Mic");
         refused_now();  // recording
         r.try_finish(id, FinishReason::UserStop);
         refused_now();  // finishing
     }},
    {"mark_recording after a stop claimed the session is refused",
     [](RecordingRuntime & r) {
         // A stop can arrive while the device is still being opened. The claim wins: the late mark
         // is refused, so it cannot move a finishing session back to Recording.
         const auto id = r.begin_session({}, 1)->session_id;
         ASSERT_TRUE(r.try_finish(id, FinishReason::UserStop));
         const auto before = r.snapshot();
         EXPECT_FALSE(r.mark_recording(id, CaptureMode::SessionStream, "Mic"));
         EXPECT_EQ(r.snapshot(), before);
         EXPECT_EQ(r.active()->phase, RecordingPhase::Finishing);
     }},
    {"mark_recording sets awaiting_signal and the device, for the starting session only",
     [](RecordingRuntime & r) {
         // The wrong id is refused without a trace, which the revision shows: begin takes 1 and
         // the accepted mark takes 2. A repeated mark is refused because the session is no longer
         // starting.
         const auto id = r.begin_session({}, 1)->session_id;
         EXPECT_FALSE(r.mark_recording(id + 1, CaptureMode::SessionStream, "Mic"));
         const auto s = r.mark_recording(id, CaptureMode::Persistent, "Mic");
         ASSERT_TRUE(s);
         EXPECT_EQ(s->phase, RecordingPhase::Recording);
         EXPECT_EQ(s->health, RecordingHealth::AwaitingSignal);
         EXPECT_EQ(s->device_name, "Mic");
         EXPECT_EQ(s->revision, 2u);
         EXPECT_EQ(r.active()->capture_mode, CaptureMode::Persistent);
         EXPECT_FALSE(r.mark_recording(id, CaptureMode::Persistent, "Mic"));  // already recording
     }},
    {"try_finish claims once, from starting as from recording",
     [](RecordingRuntime & r) {
         // A session stopped before it recorded has no capture mode or device, so the claim leaves
         // both empty, but it still carries the context given at the start.
         const auto id = r.begin_session({.template_id = {}, .shortcut = "alt+space"}, 1)->session_id;
         const auto claim = r.try_finish(id, FinishReason::StartFailed);
         ASSERT_TRUE(claim);
         EXPECT_EQ(claim->session_id, id);
         EXPECT_EQ(claim->reason, FinishReason::StartFailed);
         EXPECT_FALSE(claim->capture_mode);
         EXPECT_FALSE(claim->device_name);
         EXPECT_EQ(claim->context.shortcut, "alt+space");
         EXPECT_TRUE(r.snapshot().is_recording);
         EXPECT_EQ(r.snapshot().phase, RecordingPhase::Finishing);
         // Only the first caller gets the claim, so a stop and a fault that arrive together cannot
         // both run the finishing work. The first reason is the one that counts.
         EXPECT_FALSE(r.try_finish(id, FinishReason::UserStop));

         // The first session has to be completed here, as a new one is refused while it is in
         // flight.
         ASSERT_TRUE(r.complete_finish(id, std::nullopt));
         const auto second = recording_session(r, "Mic");
         const auto from_recording = r.try_finish(second, FinishReason::StreamError);
         ASSERT_TRUE(from_recording);
         EXPECT_EQ(from_recording->capture_mode, CaptureMode::SessionStream);
         EXPECT_EQ(from_recording->device_name, "Mic");
         EXPECT_FALSE(r.try_finish(second, FinishReason::CallbackTimeout));
     }},
    {"complete_finish with device_error sets the health and keeps the notice at the new revision",
     [](RecordingRuntime & r) {
         // The fault's kind decides the health, and the notice takes the revision of the very
         // snapshot that shows it. With begin, mark, finish and complete that is 4, in place of
         // the 0 it was built with.
         const auto id = recording_session(r, "Mic");
         r.try_finish(id, FinishReason::StreamError);
         const auto s = r.complete_finish(id, device_error());
         ASSERT_TRUE(s);
         EXPECT_EQ(s->health, RecordingHealth::DeviceError);
         ASSERT_TRUE(s->feedback);
         EXPECT_EQ(s->feedback->kind, RecordingFeedbackKind::DeviceError);
         EXPECT_EQ(s->feedback->revision, s->revision);
         EXPECT_EQ(s->feedback->expires_at_ms, 5000u);
     }},
    {"complete_finish without a notice clears the previous one and keeps the health",
     [](RecordingRuntime & r) {
         // The notice and the health are treated differently. Completing with nullopt removes the
         // device-changed notice stored earlier, while the health stays at the last one reported.
         const auto id = recording_session(r, "Mic");
         ASSERT_TRUE(r.store_device_changed_notice(id, "Mic", 9000));
         ASSERT_TRUE(r.update_health(id, RecordingHealth::Receiving));
         r.try_finish(id, FinishReason::UserStop);
         const auto s = r.complete_finish(id, std::nullopt);
         ASSERT_TRUE(s);
         EXPECT_FALSE(s->feedback);
         EXPECT_EQ(s->health, RecordingHealth::Receiving);
     }},
    {"complete_finish refuses a session that is not finishing and drops its notice",
     [](RecordingRuntime & r) {
         // The refusal covers everything passed in: the notice is not stored for later, and the
         // session goes on recording.
         const auto id = recording_session(r, "Mic");
         EXPECT_FALSE(r.complete_finish(id, device_error()));
         EXPECT_FALSE(r.snapshot().feedback);
         EXPECT_TRUE(r.is_session_recording(id));
     }},
    {"a completed session's snapshot keeps its id, device and start",
     [](RecordingRuntime & r) {
         // Completion resets only what belongs to live capture: the level falls from 0.5 to 0 and
         // the phase returns to Idle. The rest stays, so the front end can still tell which
         // session ended.
         const auto id = recording_session(r, "Mic", 777);
         r.update_level(id, 0.5f);
         r.try_finish(id, FinishReason::UserStop);
         const auto s = *r.complete_finish(id, std::nullopt);
         EXPECT_EQ(s.session_id, id);
         EXPECT_EQ(s.device_name, "Mic");
         EXPECT_EQ(s.started_at_ms, 777u);
         EXPECT_FALSE(s.is_recording);
         EXPECT_EQ(s.phase, RecordingPhase::Idle);
         EXPECT_EQ(s.level, 0.0f);
     }},
    {"the first confirmed device raises no change; a later other device names the earlier one",
     [](RecordingRuntime & r) {
         // The comparison is with the last confirmed name, which is kept apart from the device
         // name in the snapshot. With nothing confirmed yet there is no earlier device to report,
         // so the first confirmation only stores the name.
         const auto first = recording_session(r, "Built-in");
         EXPECT_FALSE(r.confirm_device(first, "Built-in"));
         EXPECT_EQ(r.confirmed_device_name(), "Built-in");
         EXPECT_FALSE(r.confirm_device(first, "Built-in"));  // the same name again
         r.try_finish(first, FinishReason::UserStop);
         r.complete_finish(first, std::nullopt);

         // Marking the session with USB does not confirm it, so the confirmed name is still
         // Built-in until the next call. The change then takes one revision and names both
         // devices.
         const auto second = recording_session(r, "USB");
         const auto before = r.snapshot().revision;
         const auto change = r.confirm_device(second, "USB");
         ASSERT_TRUE(change);
         EXPECT_EQ(change->previous_device_name, "Built-in");
         EXPECT_EQ(change->device_name, "USB");
         EXPECT_EQ(change->revision, before + 1);
         EXPECT_EQ(r.snapshot().revision, before + 1);
     }},
    {"confirm_device only while recording; the confirmed name outlives sessions",
     [](RecordingRuntime & r) {
         // A confirmation during start-up is refused and must not leave the name behind, or the
         // next session would report a change from a device that never recorded.
         const auto id = r.begin_session({}, 1)->session_id;
         EXPECT_FALSE(r.confirm_device(id, "Mic"));  // still starting
         EXPECT_FALSE(r.confirmed_device_name());
     }},
    {"update_context replaces the context in any phase, without a revision",
     [](RecordingRuntime & r) {
         // Without an active session there is nothing to update, so the first call returns false.
         // Later the session is finishing and the update is still accepted. The revision stays put
         // because the context is not part of the snapshot.
         EXPECT_FALSE(r.update_context({.template_id = "t", .shortcut = {}}));
         const auto id = recording_session(r, "Mic");
         r.try_finish(id, FinishReason::UserStop);
         const auto before = r.snapshot().revision;
         EXPECT_TRUE(r.update_context({.template_id = "t", .shortcut = "ctrl+k"}));
         EXPECT_EQ(r.active()->context.template_id, "t");
         EXPECT_EQ(r.snapshot().revision, before);
     }},
    {"record_outcome after a new session began is not applied, yet the revision rises",
     [](RecordingRuntime & r) {
         // The old session's four steps and the new begin bring the revision to 5, so this outcome
         // gets 6. It rises even though nothing is stored, which gives the outcome event a number
         // of its own in the sequence.
         const auto old = finished_session(r, "Mic");
         r.begin_session({}, 2);
         const auto before = r.snapshot().revision;
         const auto [revision, applied] = r.record_outcome(old, device_error());
         EXPECT_FALSE(applied);
         EXPECT_EQ(revision, before + 1);
         EXPECT_EQ(r.snapshot().revision, revision);
         EXPECT_FALSE(r.snapshot().feedback);
     }},
    {"record_outcome of the last session stores or clears the notice",
     [](RecordingRuntime & r) {
         // A session counts as the last one even after it completed, until another begins. That
         // lets a transcription that ends after the recording attach its notice, or clear it by
         // passing nullopt.
         const auto id = finished_session(r, "Mic");
         auto [revision, applied] = r.record_outcome(id, RecordingFeedback{RecordingFeedbackKind::NoSpeech, {}, 10, 0});
         EXPECT_TRUE(applied);
         ASSERT_TRUE(r.snapshot().feedback);
         EXPECT_EQ(r.snapshot().feedback->revision, revision);
         std::tie(revision, applied) = r.record_outcome(id, std::nullopt);
         EXPECT_TRUE(applied);
         EXPECT_FALSE(r.snapshot().feedback);
         EXPECT_FALSE(r.record_outcome(id + 1, std::nullopt).second);  // not the last session
     }},
    {"begin_session clears the previous session's notice, health and device",
     [](RecordingRuntime & r) {
         // The fault leaves all three fields set, and the next session must not inherit them, or
         // it would open with the old fault on display.
         const auto id = recording_session(r, "Mic");
         r.try_finish(id, FinishReason::StreamError);
         r.complete_finish(id, device_error());
         const auto s = r.begin_session({}, 5)->snapshot;
         EXPECT_FALSE(s.feedback);
         EXPECT_FALSE(s.health);
         EXPECT_FALSE(s.device_name);
         EXPECT_EQ(s.session_id, id + 1);
     }},
    {"the level is limited to 0..1 and bumps the revision on every tick while recording",
     [](RecordingRuntime & r) {
         // 1.7 is cut to 1.0 and -0.2 raised to 0.0. Sending 1.7 twice still gives two revisions,
         // because a level is not compared with the previous one, unlike a health.
         const auto id = r.begin_session({}, 1)->session_id;
         EXPECT_FALSE(r.update_level(id, 0.3f));  // starting
         r.mark_recording(id, CaptureMode::SessionStream, "Mic");
         const auto a = r.update_level(id, 1.7f);
         const auto b = r.update_level(id, 1.7f);
         ASSERT_TRUE(a && b);
         EXPECT_EQ(a->level, 1.0f);
         EXPECT_EQ(b->revision, a->revision + 1);
         EXPECT_EQ(r.update_level(id, -0.2f)->level, 0.0f);
     }},
    {"update_health changes only on a different health",
     [](RecordingRuntime & r) {
         // mark_recording has already set AwaitingSignal, so reporting it again is no change. An
         // empty result tells the caller that there is nothing to emit.
         const auto id = recording_session(r, "Mic");
         EXPECT_FALSE(r.update_health(id, RecordingHealth::AwaitingSignal));
         const auto s = r.update_health(id, RecordingHealth::NoSignal);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->health, RecordingHealth::NoSignal);
         EXPECT_FALSE(r.update_health(id, RecordingHealth::NoSignal));
     }},
    {"a notice expires only while it is the one stored for that session",
     [](RecordingRuntime & r) {
         // Both the session id and the notice's revision must match. The second notice replaces
         // the first and has a new revision, so the first one's timer finds no match and leaves
         // the second in place.
         const auto id = recording_session(r, "Mic");
         const auto first = r.store_device_changed_notice(id, "Mic", 100)->feedback->revision;
         const auto second = r.store_device_changed_notice(id, "Mic", 200)->feedback->revision;
         EXPECT_FALSE(r.expire_feedback(id, first));  // replaced
         EXPECT_FALSE(r.expire_feedback(id + 1, second));
         const auto s = r.expire_feedback(id, second);
         ASSERT_TRUE(s);
         EXPECT_FALSE(s->feedback);
         EXPECT_FALSE(r.expire_feedback(id, second));  // already gone

         // begin_session clears the fault's notice, so its timer fires late and finds nothing to
         // remove from the session now running.
         r.try_finish(id, FinishReason::StreamError);
         const auto fault = r.complete_finish(id, device_error())->feedback->revision;
         r.begin_session({}, 3);  // another session in flight keeps it from expiring
         EXPECT_FALSE(r.expire_feedback(id, fault));
     }},
    {"counters saturate instead of wrapping",
     [](RecordingRuntime & r) {
         // Both counters start one below the top, so the first begin takes them to the maximum.
         // From there later steps leave the revision unchanged and the next session repeats the
         // id, whereas wrapping would restart at 0 and make new snapshots look older than earlier
         // ones.
         r = RecordingRuntime::with_counters(kMax - 1, kMax - 1);
         const auto first = r.begin_session({}, 1);
         EXPECT_EQ(first->session_id, kMax);
         EXPECT_EQ(first->snapshot.revision, kMax);
         r.try_finish(kMax, FinishReason::UserStop);
         r.complete_finish(kMax, std::nullopt);
         EXPECT_EQ(r.snapshot().revision, kMax);
         EXPECT_EQ(r.record_outcome(kMax, std::nullopt).first, kMax);
         EXPECT_EQ(r.begin_session({}, 2)->session_id, kMax);
     }},
};

TEST(RecordingRuntime, Transitions) {
    for (const auto & c : kCases) {
        SCOPED_TRACE(c.name);
        // A new runtime for each case is what lets the cases expect fixed numbers, such as id 1
        // for the first session.
        RecordingRuntime r;
        c.run(r);
        expect_invariants(r);
    }
}

// The exact text the front end receives, key order included.
TEST(RecordingRuntime, SnapshotJsonGolden) {
    // Before any session the missing values are written as null rather than left out, so the front
    // end finds the same keys in every snapshot.
    RecordingRuntime r;
    EXPECT_EQ(r.snapshot().to_json().dump(),
              R"({"sessionId":null,"revision":0,"phase":"idle","isRecording":false,"health":null,"level":0.0,)"
              R"("deviceName":null,"startedAtMs":null,"feedback":null})");

    const auto id = recording_session(r, "USB 麦克风", 1700000000000);
    // Begin, mark and level make revision 3. The level is a float, and it has to print as 0.1, not
    // with the extra digits that 0.1f shows when widened to a double.
    r.update_level(id, 0.1f);
    EXPECT_EQ(r.snapshot().to_json().dump(),
              R"({"sessionId":1,"revision":3,"phase":"recording","isRecording":true,"health":"awaiting_signal",)"
              R"("level":0.1,"deviceName":"USB 麦克风","startedAtMs":1700000000000,"feedback":null})");

    r.try_finish(id, FinishReason::StreamError);
    // Finish and complete take the revision from 3 to 5, and the notice, passed in with 0, is
    // written with the same 5. The level is back at 0.0, while the device and the start time
    // remain.
    r.complete_finish(id, RecordingFeedback{RecordingFeedbackKind::DeviceError, "USB 麦克风", 1700000002500, 0});
    EXPECT_EQ(r.snapshot().to_json().dump(),
              R"({"sessionId":1,"revision":5,"phase":"idle","isRecording":false,"health":"device_error","level":0.0,)"
              R"("deviceName":"USB 麦克风","startedAtMs":1700000000000,"feedback":{"kind":"device_error",)"
              R"("deviceName":"USB 麦克风","expiresAtMs":1700000002500,"revision":5}})");
}

// Pins each payload's text, as a reordered member would change what is sent. A missing expiry
// becomes null, and Succeeded is written as "success", which does not follow the enumerator's
// name.
TEST(RecordingRuntime, EventPayloadKeyOrder) {
    EXPECT_EQ((TranscribeResultEvent{7, 12, "你好", "你好", 2.0}.to_json().dump()),
              R"({"sessionId":7,"revision":12,"text":"你好","rawText":"你好","duration":2.0})");
    EXPECT_EQ((TranscribeOutcomeEvent{7, 13, TranscribeOutcome::NoSpeech, 99}.to_json().dump()),
              R"({"sessionId":7,"revision":13,"outcome":"no_speech","expiresAtMs":99})");
    EXPECT_EQ((TranscribeOutcomeEvent{7, 14, TranscribeOutcome::Succeeded, std::nullopt}.to_json().dump()),
              R"({"sessionId":7,"revision":14,"outcome":"success","expiresAtMs":null})");
    EXPECT_EQ((RecordingDeviceChangedEvent{3, 4, "A", "B"}.to_json().dump()),
              R"({"sessionId":3,"revision":4,"previousDeviceName":"A","deviceName":"B"})");
    EXPECT_EQ((RecordingNotificationRequest{3, 5, RecordingFeedbackKind::DeviceError}.to_json().dump()),
              R"({"sessionId":3,"revision":5,"kind":"device_error"})");
}

TEST(SharedRecordingRuntime, QueriesTakeTheLockForTheReadOnly) {
    SharedRecordingRuntime shared;
    EXPECT_FALSE(shared.is_recording());
    // with() hands back what the callback returns, so the id is copied out and no reference into
    // the runtime is used after the call.
    const auto id = shared.with([](RecordingRuntime & r) { return r.begin_session({}, 1)->session_id; });
    EXPECT_TRUE(shared.is_recording());
    // A session is either starting or recording, never both, so marking it flips the two answers.
    // is_recording is already true before that, because it covers the start-up as well.
    EXPECT_TRUE(shared.is_session_starting(id));
    EXPECT_FALSE(shared.is_session_recording(id));
    shared.with([&](RecordingRuntime & r) { r.mark_recording(id, CaptureMode::SessionStream, "Mic"); });
    EXPECT_TRUE(shared.is_session_recording(id));
    EXPECT_FALSE(shared.is_session_starting(id));
    EXPECT_EQ(shared.snapshot().phase, RecordingPhase::Recording);
}

}  // namespace
}  // namespace quorvel::recording

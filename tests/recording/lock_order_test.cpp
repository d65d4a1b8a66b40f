// The runtime's lock under load from every kind of caller at once: sessions begun under the gate
// (gate first, runtime second), monitor ticks, outcome recording, queries and native jobs. Run under
// ThreadSanitizer (label tsan) it also proves that no path takes the two locks the other way round.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "recording/recording_runtime.h"
#include "transcribe/engine/model_switch_gate.h"

namespace quorvel::recording {
namespace {

TEST(RecordingLockOrder, GateThenRuntimeUnderConcurrentUse) {
    transcribe::ModelSwitchGate gate([] { return false; });
    { auto startup = gate.startup_lease(); }
    gate.set_ready(true);
    SharedRecordingRuntime shared;
    std::atomic<bool> stop{false};
    std::atomic<int> sessions{0};

    std::thread starter([&] {
        for (int i = 0; i < 300; ++i) {
            std::optional<std::uint64_t> id;
            auto begun = gate.begin_recording([&]() -> std::optional<std::uint64_t> {
                id = shared.with([](RecordingRuntime & r) {
                    auto b = r.begin_session({}, 1);
                    return b ? std::optional(b->session_id) : std::nullopt;
                });
                return id;
            });
            ASSERT_TRUE(begun.has_value());
            if (!id) continue;
            auto lease = gate.take_recording_lease(*id);  // held until the session is done
            ++sessions;
            shared.with([&](RecordingRuntime & r) { r.mark_recording(*id, CaptureMode::SessionStream, "Mic"); });
            shared.with([&](RecordingRuntime & r) { r.try_finish(*id, FinishReason::UserStop); });
            shared.with([&](RecordingRuntime & r) { r.complete_finish(*id, std::nullopt); });
        }
        stop = true;
    });
    std::thread monitor([&] {
        while (!stop) {
            const auto s = shared.snapshot();
            if (s.session_id) shared.with([&](RecordingRuntime & r) { r.update_level(*s.session_id, 0.5f); });
            (void)shared.is_recording();
        }
    });
    std::thread outcomes([&] {
        while (!stop) {
            const auto id = shared.snapshot().session_id;
            if (id) shared.with([&](RecordingRuntime & r) { r.record_outcome(*id, std::nullopt); });
            auto job = gate.begin_native_job();
            (void)gate.task_snapshot();
        }
    });
    starter.join();
    monitor.join();
    outcomes.join();
    EXPECT_EQ(sessions.load(), 300);
    EXPECT_FALSE(shared.is_recording());
    EXPECT_FALSE(gate.task_snapshot().busy);
    EXPECT_EQ(shared.snapshot().session_id, 300u);
}

}  // namespace
}  // namespace quorvel::recording

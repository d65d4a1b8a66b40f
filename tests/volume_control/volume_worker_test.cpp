// The volume worker with a fake output: which calls each job sequence makes, what it logs, and a
// call that hangs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "eventually.h"
#include "log_text.h"
#include "volume_control/volume_worker.h"

using namespace quorvel;
using platform::audio::FakeOutputMute;
using volume_control::VolumeWorker;
using namespace std::chrono_literals;

namespace {

// M queues a mute job and R a restore job, so {M, M, R} stands for two mutes followed by one
// restore.
enum Job { M, R };

// One row of the table: the fake output's starting state, the jobs to queue, then the calls, final
// state and log expected once the worker has ended.
struct VolumeCase {
    const char * name;
    bool muted_before;
    // This text and fail_set's are handed to the fake as its errors; a failing row expects the
    // same text again at the end of its log line.
    const char * fail_read;
    const char * fail_set;
    std::vector<Job> jobs;
    // Calls that reached the fake, failed ones included: a refused mute still counts as 1 in
    // mutes.
    int reads, mutes, unmutes;
    bool muted_after;
    // An empty list is a check too: the job sequence must then log nothing at all, even at debug
    // level.
    std::vector<const char *> log_lines;  // each present, in this order
};

// googletest finds this by argument-dependent lookup; without it a failing case would be printed
// as the raw bytes of the struct.
void PrintTo(const VolumeCase & c, std::ostream * os) { *os << c.name; }

class VolumeWorkerJobs : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeWorkerJobs, CallsAndLogs) {
    const auto & c = GetParam();
    test::LogText log(c.name);
    // Shared with the worker, so the counts can still be read after the worker is gone.
    auto out = std::make_shared<FakeOutputMute>();
    out->outputs["speakers"] = c.muted_before;
    out->fail_read = c.fail_read;
    out->fail_set = c.fail_set;
    {
        VolumeWorker worker(out);
        for (auto j : c.jobs) ASSERT_TRUE(j == M ? worker.submit_mute_job() : worker.submit_restore_job());
    }  // the worker ends after running every queued job
    out->with([&](FakeOutputMute & o) {
        EXPECT_EQ(o.reads, c.reads);
        EXPECT_EQ(o.mutes, c.mutes);
        EXPECT_EQ(o.unmutes, c.unmutes);
        EXPECT_EQ(o.outputs["speakers"], c.muted_after);
        return 0;
    });
    // Reading the log closes and reopens it, which loses nothing here because the worker has
    // already ended.
    const auto text = log.text();
    std::size_t at = 0;
    for (const char * line : c.log_lines) {
        const auto p = text.find(line, at);
        EXPECT_NE(p, std::string::npos) << line << "\n" << text;
        // After a miss the position stays at the last match, so one absent line doesn't make the
        // later ones fail as well. The search resumes at the match itself, not past it, so listing
        // the same line twice would not prove that it was logged twice.
        if (p != std::string::npos) at = p;
    }
    if (c.log_lines.empty()) {
        EXPECT_EQ(text, "");
    }
}

// Reads show how far each job got. With {M, M, R} the second mute makes no read, as one mute is
// already held: 1 read, 1 mute, 1 unmute. With a failing read, {M, R, M, R} gives 2 reads and no
// mute: a failure leaves nothing held, so each restore is idle and the next mute tries afresh. The
// row names also become test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeWorkerJobs,
    ::testing::Values(
        VolumeCase{"audible_muted_then_restored", false, "", "", {M, R}, 1, 1, 1, false,
                   {"录音开始，已静音系统声音", "录音结束，已恢复系统音量状态: 正常"}},
        VolumeCase{"user_muted_stays_muted", true, "", "", {M, R}, 1, 0, 0, true, {"系统已处于静音状态，跳过静音操作"}},
        VolumeCase{"restore_alone_does_nothing", false, "", "", {R}, 0, 0, 0, false, {}},
        VolumeCase{"second_mute_is_ignored", false, "", "", {M, M, R}, 1, 1, 1, false,
                   {"录音开始，已静音系统声音", "录音结束，已恢复系统音量状态: 正常"}},
        VolumeCase{"failed_read_leaves_worker_idle", false, "连接 PulseAudio 失败: Connection refused", "", {M, R, M, R}, 2, 0, 0,
                   false, {"[VolumeControl] PulseAudio 音量任务失败: 连接 PulseAudio 失败: Connection refused"}},
        VolumeCase{"failed_mute_unmutes_nothing", false, "", "Access denied", {M, R}, 1, 1, 0, false,
                   {"[VolumeControl] PulseAudio 音量任务失败: 执行静音命令失败: Access denied"}}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(VolumeWorkerHang, AHungCallIsAbandonedAndLaterJobsRun) {
    test::LogText log("hang");
    auto out = std::make_shared<FakeOutputMute>();
    // The 2000 ms in this text is the limit given to the worker below; the two change together.
    constexpr auto kAbandoned = "[VolumeControl] PulseAudio 音量任务失败: 音量命令在 2000 ms 内没有结束，已放弃";
    {
        // A limit a loaded machine's answering calls stay well inside.
        VolumeWorker worker(out, 2000ms);
        out->hold(true);  // the sound server stops answering
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(worker.submit_mute_job());
        // The bound is half the worker's limit: a submit that waited for the held call would take
        // about 2000 ms and fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 1000ms);  // submitting never waits for the call
        // The fake stays held until the give-up is logged; released earlier, the first mute could
        // still succeed and the second would be ignored.
        ASSERT_TRUE(test::eventually([&] { return log.text().find(kAbandoned) != std::string::npos; }));
        out->hold(false);
        ASSERT_TRUE(worker.submit_mute_job());
        ASSERT_TRUE(worker.submit_restore_job());
    }
    const auto text = log.text();
    EXPECT_NE(text.find(kAbandoned), std::string::npos) << text;
    EXPECT_NE(text.find("录音结束，已恢复系统音量状态: 正常"), std::string::npos) << text;
    out->with([](FakeOutputMute & o) {
        // Two mute jobs but one mute: the abandoned job must not add its own, not even after the
        // hold is lifted.
        EXPECT_EQ(o.mutes, 1);
        EXPECT_EQ(o.unmutes, 1);
        EXPECT_FALSE(o.outputs["speakers"]);
        return 0;
    });
}

// The output that was muted is the one unmuted, whatever the default is by then, and the note of it
// lives exactly as long as the mute.
TEST(VolumeWorkerOutput, TheMutedOutputIsRestoredByNameAndItsNoteRemoved) {
    test::LogText log("by-name");
    const auto note = test::scratch_dir("note-by-name") / "muted_output.json";
    auto out = std::make_shared<FakeOutputMute>();
    out->outputs["headphones"] = false;
    VolumeWorker worker(out, 2000ms, note);
    ASSERT_TRUE(worker.submit_mute_job());
    // The default may change only after the mute has landed, or the queued job could pick the
    // headphones instead.
    ASSERT_TRUE(test::eventually([&] { return out->muted("speakers"); }));
    // Read once, without retrying, so the note has to be on disk before the output goes silent.
    EXPECT_EQ(volume_control::read_muted_output_note(note), "speakers");
    out->with([](FakeOutputMute & o) { return o.default_name = "headphones"; });  // plugged in mid-recording
    ASSERT_TRUE(worker.submit_restore_job());
    ASSERT_TRUE(test::eventually([&] { return !out->muted("speakers"); }));
    EXPECT_FALSE(out->muted("headphones"));
    // Polled because the worker is still running and may remove the note a moment after the unmute
    // is seen.
    EXPECT_TRUE(test::eventually([&] { return !std::filesystem::exists(note); }));
}

// What a later start finds in the note, and what it does about it.
struct RecoverCase {
    const char * name;
    const char * note;          // the file's bytes; null: no file
    bool speakers_muted;        // before the recover job
    const char * fail_read;
    bool speakers_muted_after;
    // True only when the output's state could not be read, which leaves the note for another start
    // to act on.
    bool note_kept;
};

void PrintTo(const RecoverCase & c, std::ostream * os) { *os << c.name; }

class VolumeWorkerRecover : public ::testing::TestWithParam<RecoverCase> {};

TEST_P(VolumeWorkerRecover, UnmutesOnlyWhatAnEarlierRunLeftMuted) {
    const auto & c = GetParam();
    test::LogText log(std::string("recover-") + c.name);
    const auto note = test::scratch_dir(std::string("note-") + c.name) / "muted_output.json";
    // The temporary stream closes at the end of the statement, so the whole note is on disk before
    // the worker starts.
    if (c.note) std::ofstream(note) << c.note;
    auto out = std::make_shared<FakeOutputMute>();
    out->outputs["speakers"] = c.speakers_muted;
    out->fail_read = c.fail_read;
    {
        VolumeWorker worker(out, 2000ms, note);
        ASSERT_TRUE(worker.submit_recover_job());
    }
    EXPECT_EQ(out->muted("speakers"), c.speakers_muted_after);
    EXPECT_EQ(std::filesystem::exists(note), c.note_kept);
}

// A note naming an output that no longer exists, or one cut off in mid-JSON, is removed without
// touching the speakers, even though they are muted.
INSTANTIATE_TEST_SUITE_P(
    Table, VolumeWorkerRecover,
    ::testing::Values(RecoverCase{"muted_output_is_unmuted", R"({"output":"speakers"})", true, "", false, false},
                      RecoverCase{"already_audible", R"({"output":"speakers"})", false, "", false, false},
                      RecoverCase{"output_gone", R"({"output":"usb-headset"})", true, "", true, false},
                      RecoverCase{"no_note_touches_nothing", nullptr, true, "", true, false},
                      RecoverCase{"unreadable_note_is_dropped", "{\"output\":", true, "", true, false},
                      RecoverCase{"server_down_keeps_the_note", R"({"output":"speakers"})", true, "Connection refused", true,
                                  true}),
    [](const auto & info) { return std::string(info.param.name); });

// A process that quits (or takes SIGTERM) during a recording ends its worker: the output comes back.
TEST(VolumeWorkerOutput, TheWorkersEndUnmutesARecordingStillMuted) {
    test::LogText log("end");
    const auto note = test::scratch_dir("note-end") / "muted_output.json";
    auto out = std::make_shared<FakeOutputMute>();
    {
        VolumeWorker worker(out, 2000ms, note);
        ASSERT_TRUE(worker.submit_mute_job());
        // Makes sure a mute is really in force when the worker ends; no restore job is ever queued
        // here.
        ASSERT_TRUE(test::eventually([&] { return out->muted("speakers"); }));
    }
    // Checked without polling: the worker's destructor returns only after the unmute and the
    // note's removal are done.
    EXPECT_FALSE(out->muted("speakers"));
    EXPECT_FALSE(std::filesystem::exists(note));
}

}  // namespace

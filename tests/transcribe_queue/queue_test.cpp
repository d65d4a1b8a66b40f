/*
 * Runs small coroutines through the queue and checks that they run one after another, that a task
 * which throws or fails does not stop the ones behind it, and that the log tells each step
 * correctly. Tests that use a queue close with a drain task, whose promise tells the test thread
 * that the earlier tasks have ended. The log is read only after the runtime has shut down, since
 * finishing the capture stops logging. The wording and level of the closing line are also checked
 * directly, without a queue.
 */
#include "eventually.h"
#include "transcribe/queue/queue_runtime.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace quorvel::transcribe {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

struct Journal {
    std::mutex mu;
    std::vector<std::string> entries;
    void add(std::string e) {
        std::lock_guard l(mu);
        entries.push_back(std::move(e));
    }
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return entries;
    }
};

// The journal and the flag are held by reference and pointer, so both must outlive the task; the
// name is the coroutine's own copy. When `go` is given, the task polls it every millisecond
// without blocking its thread.
QueueTask timed_task(Journal & journal, std::string name, std::chrono::milliseconds work,
                     const std::atomic<bool> * go = nullptr) {
    while (go && !go->load()) co_await runtime::sleep_for(1ms);
    journal.add(name + " start");
    co_await runtime::sleep_for(work);
    journal.add(name + " end");
    co_return std::expected<void, std::string>{};
}

// Done when the last task signals.
QueueTask signal(std::shared_ptr<std::promise<void>> done) {
    done->set_value();
    co_return std::expected<void, std::string>{};
}

// The pause puts the throw after a suspension. The four kinds are a standard exception, a string,
// a literal and a value with no text, which the log names by a fixed phrase.
QueueTask throwing(int kind) {
    co_await runtime::sleep_for(1ms);
    if (kind == 0) throw std::runtime_error("boom");
    if (kind == 1) throw std::string("owned text");
    if (kind == 2) throw "static text";
    throw 42;
}

QueueTask failing() { co_return std::unexpected(std::string("转写处理失败: 识别任务失败")); }

// Relies on the queue's order: this task runs last, so its signal means the earlier ones are over.
// The task shares ownership of the promise, which therefore stays valid even if the wait times
// out.
void drain(QueueRuntime & queue) {
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    queue.enqueue({std::nullopt, "test.drain"}, signal(done));
    ASSERT_EQ(f.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
}

TEST(TranscribeQueue, TasksRunOneAtATimeInSubmissionOrder) {
    LogCapture logs;
    runtime::Runtime rt({.io_threads = 3, .blocking_threads = 1});
    QueueRuntime queue(rt);
    Journal journal;
    std::atomic<bool> second_submitted{false};
    // Task a is held until b is queued, so b's waiting time covers all of a's 80 ms of work and
    // can be checked in the log.
    EXPECT_EQ(queue.enqueue({7, "recording.finish"}, timed_task(journal, "a", 80ms, &second_submitted)), 1u);
    EXPECT_EQ(queue.enqueue({8, "recording.finish"}, timed_task(journal, "b", 1ms)), 2u);
    second_submitted = true;
    drain(queue);
    EXPECT_EQ(journal.get(), (std::vector<std::string>{"a start", "a end", "b start", "b end"}));
    // The drain signals from inside its own task, so the queue may not have counted it off yet
    // when the test wakes.
    for (int i = 0; i < 1000 && queue.pending() != 0; ++i) std::this_thread::sleep_for(1ms);  // the drain's own count
    EXPECT_EQ(queue.pending(), 0u);
    rt.shutdown();

    const auto records = logs.finish();
    const auto queue_lines = LogCapture::matching(records, "queue=transcribe");
    ASSERT_GE(queue_lines.size(), 6u);
    EXPECT_EQ(queue_lines[0].message,
              "queue=transcribe seq=1 event=enqueued pending=1 source=recording.finish session_id=Some(7)");
    EXPECT_EQ(queue_lines[0].level, "INFO");
    EXPECT_EQ(queue_lines[0].target, "quorvel_lib::transcribe::queue");
    // The worker starts with the first submission, after its "enqueued" line.
    std::vector<std::string> rest;
    // The worker writes from another thread, so its start line may fall anywhere after the first
    // one and is searched for, not indexed.
    for (std::size_t i = 1; i < queue_lines.size(); ++i) rest.push_back(queue_lines[i].message);
    EXPECT_EQ(std::count(rest.begin(), rest.end(), "queue=transcribe event=worker_started"), 1);
    // `pending` is left open because the submissions race with the worker.
    const std::regex started1(R"(queue=transcribe seq=1 event=started pending=\d source=recording.finish session_id=Some\(7\) queued_ms=\d+)");
    const std::regex finished1(R"(queue=transcribe seq=1 event=finished pending=\d elapsed_ms=(\d+) source=recording.finish)");
    const std::regex started2(R"(queue=transcribe seq=2 event=started pending=\d source=recording.finish session_id=Some\(8\) queued_ms=(\d+))");
    int found = 0;
    for (const auto & m : rest) {
        std::smatch g;
        if (std::regex_match(m, started1)) ++found;
        if (std::regex_match(m, g, finished1)) {
            ++found;
            EXPECT_GE(std::stoi(g[1]), 80);
        }
        if (std::regex_match(m, g, started2)) {
            ++found;
            EXPECT_GE(std::stoi(g[1]), 80);  // its wait includes the whole of the first task
        }
    }
    EXPECT_EQ(found, 3) << ::testing::PrintToString(rest);
    const auto third = LogCapture::matching(records, "queue=transcribe seq=3 event=enqueued pending=");
    ASSERT_EQ(third.size(), 1u);
    EXPECT_TRUE(third[0].message.ends_with(" source=test.drain session_id=None")) << third[0].message;
}

TEST(TranscribeQueue, AThrowingTaskLeavesTheWorkerAlive) {
    LogCapture logs;
    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 1});
    QueueRuntime queue(rt);
    for (int kind = 0; kind < 4; ++kind) queue.enqueue({kind, "recording.finish"}, throwing(kind));
    queue.enqueue({9, "recording.finish"}, failing());
    drain(queue);  // still running after four panics
    rt.shutdown();
    const auto records = logs.finish();
    const auto panics = LogCapture::matching(records, "queue=transcribe seq=");
    std::vector<std::string> tails;
    for (const auto & r : panics)
        if (r.message.find("event=panicked") != std::string::npos || r.message.find("event=failed") != std::string::npos) {
            EXPECT_EQ(r.level, "ERROR");
            // Cutting at "source=" drops the sequence number, the pending count and the elapsed
            // time, of which the last two depend on timing.
            tails.push_back(r.message.substr(r.message.find("source=")));
        }
    EXPECT_EQ(tails, (std::vector<std::string>{
                         "source=recording.finish panic=boom",
                         "source=recording.finish panic=owned text",
                         "source=recording.finish panic=static text",
                         "source=recording.finish panic=non-string panic payload",
                         "source=recording.finish error=转写处理失败: 识别任务失败",
                     }));
}

TEST(TranscribeQueue, FinishLines) {
    using logging::Level;
    const std::expected<void, std::string> ok;
    const std::expected<void, std::string> err = std::unexpected(std::string("e"));
    struct Case {
        std::uint64_t elapsed;
        const std::expected<void, std::string> * result;
        std::optional<std::string> panic;
        Level level;
        std::string line;
    };
    // The slow limit is inclusive: 2999 ms is Info, 3000 ms is a warning that names the limit. A
    // panic outranks both the result and the slowness: 9000 ms with an ok result gives an error
    // line with no limit in it.
    const Case cases[] = {
        {2999, &ok, std::nullopt, Level::Info,
         "queue=transcribe seq=4 event=finished pending=1 elapsed_ms=2999 source=recording.finish"},
        {3000, &ok, std::nullopt, Level::Warn,
         "queue=transcribe seq=4 event=finished pending=1 elapsed_ms=3000 source=recording.finish slow_threshold_ms=3000"},
        {5, &err, std::nullopt, Level::Error,
         "queue=transcribe seq=4 event=failed pending=1 elapsed_ms=5 source=recording.finish error=e"},
        {9000, &ok, "p", Level::Error,
         "queue=transcribe seq=4 event=panicked pending=1 elapsed_ms=9000 source=recording.finish panic=p"},
    };
    for (const auto & c : cases) {
        const auto [level, line] = QueueRuntime::finish_line(4, 1, c.elapsed, "recording.finish", *c.result, c.panic);
        EXPECT_EQ(level, c.level) << c.line;
        EXPECT_EQ(line, c.line);
    }
}

}  // namespace
}  // namespace quorvel::transcribe

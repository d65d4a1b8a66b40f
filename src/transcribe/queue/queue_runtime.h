#pragma once
// A queue of asynchronous tasks with one worker: tasks run one at a time, strictly in submission
// order, each with a sequence number and a count of pending tasks, and a log line for every stage.
// A task that throws is logged "panicked" and the worker goes on with the next one.
//
// The worker starts with the first submission and then lives as long as the channel (that is, the
// run time) does.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "logging/log.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace quorvel::transcribe {

// Success, or an error text for the queue's log.
using QueueTask = asio::awaitable<std::expected<void, std::string>>;

struct QueueTaskMeta {
    std::optional<std::uint64_t> session_id;  // the recording session the task belongs to
    const char * source = "";                 // the producer, e.g. "recording.finish"
};

// Tasks taking this long or longer are logged as slow.
inline constexpr std::uint64_t kSlowTaskMs = 3000;

class QueueRuntime {
public:
    explicit QueueRuntime(runtime::Runtime & runtime);
    QueueRuntime(const QueueRuntime &) = delete;
    QueueRuntime & operator=(const QueueRuntime &) = delete;

    // Never blocks beyond a short lock and never fails: a task the channel refuses is logged and
    // dropped (with everything it owns). Returns the task's sequence number (the first is 1).
    std::uint64_t enqueue(QueueTaskMeta meta, QueueTask task);

    std::size_t pending() const { return pending_->load(); }

    // The description of a caught exception: its what(), a thrown string, or
    // "non-string panic payload".
    static std::string panic_payload_to_string(std::exception_ptr e);

    // The line logged when a task has ended: panicked, failed, finished (a warning from 3000 ms on).
    static std::pair<logging::Level, std::string> finish_line(std::uint64_t seq, std::size_t pending_after,
                                                              std::uint64_t elapsed_ms, const char * source,
                                                              const std::expected<void, std::string> & result,
                                                              const std::optional<std::string> & panic);

private:
    struct Command {
        std::optional<std::uint64_t> session_id;
        std::chrono::steady_clock::time_point enqueued_at;
        const char * source;
        std::optional<QueueTask> future;
        std::uint64_t seq;
    };
    using Pending = std::shared_ptr<std::atomic<std::size_t>>;

    static asio::awaitable<void> worker_loop(runtime::Receiver<Command> rx, Pending pending);
    static std::size_t decrement(std::atomic<std::size_t> & pending);

    runtime::Runtime & runtime_;
    std::mutex enqueue_lock_;  // numbers, counter and channel order agree
    std::optional<runtime::Sender<Command>> sender_;  // made with the first submission
    Pending pending_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::atomic<std::uint64_t> next_seq_{0};
};

}  // namespace quorvel::transcribe

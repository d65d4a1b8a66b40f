/*
 * Turns each submission into a numbered command on a channel, which one detached coroutine drains,
 * awaiting each task to its end before receiving the next. Producers and worker share the channel
 * and the pending counter. The counter rises before a command is sent and falls after its task has
 * ended, so it includes the running task. The worker holds the counter through a shared pointer
 * and never touches the QueueRuntime object itself.
 */
#include "transcribe/queue/queue_runtime.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "logging/log.h"
#include "runtime/describe.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger log{"quorvel_lib::transcribe::queue"};

std::string session_text(const std::optional<std::uint64_t> & id) {
    return id ? fmt::format("Some({})", *id) : std::string("None");
}

// Uses the steady clock, so a change of the system time cannot distort it. Fractions are dropped:
// 2999.9 ms gives 2999, still below the slow threshold.
std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point t) {
    const auto d = std::chrono::steady_clock::now() - t;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

QueueRuntime::QueueRuntime(runtime::Runtime & runtime) : runtime_(runtime) {}

std::string QueueRuntime::panic_payload_to_string(std::exception_ptr e) {
    return runtime::describe(std::move(e), "non-string panic payload");
}

// Lowers the counter by compare-and-swap instead of fetch_sub, because subtracting from 0 would
// wrap an unsigned count to its maximum. At 0 it logs and leaves the counter alone.
std::size_t QueueRuntime::decrement(std::atomic<std::size_t> & pending) {
    std::size_t current = pending.load();
    for (;;) {
        if (current == 0) {
            log.error("queue=transcribe event=failed reason=pending_underflow_prevented");
            return 0;
        }
        // A failed exchange, which may also be spurious, reloads `current`, so the next pass tests
        // for zero again.
        if (pending.compare_exchange_weak(current, current - 1)) return current - 1;
    }
}

std::uint64_t QueueRuntime::enqueue(QueueTaskMeta meta, QueueTask task) {
    // Held through the send: otherwise the producer with number 2 could reach the channel before
    // the one with number 1.
    std::lock_guard lock(enqueue_lock_);
    std::optional<runtime::Receiver<Command>> new_worker;
    if (!sender_) {
        auto [tx, rx] = runtime::unbounded_channel<Command>();
        sender_.emplace(std::move(tx));
        new_worker.emplace(std::move(rx));
    }
    const std::uint64_t seq = next_seq_.fetch_add(1) + 1;
    // Counted before the send. With a worker already running, the task could otherwise finish and
    // be subtracted before it was added.
    const std::size_t pending_now = pending_->fetch_add(1) + 1;
    log.info("queue=transcribe seq={} event=enqueued pending={} source={} session_id={}", seq, pending_now, meta.source,
             session_text(meta.session_id));
    auto sent = sender_->send(Command{meta.session_id, std::chrono::steady_clock::now(), meta.source,
                                      std::optional<QueueTask>(std::move(task)), seq});
    if (!sent) {
        // No worker will receive this command, so its count is taken back here. The caller still
        // gets the number and learns of the refusal only from the log.
        const auto pending_after = decrement(*pending_);
        log.error("queue=transcribe seq={} event=failed pending={} source={} session_id={} reason=enqueue_send_failed "
                  "error=sending on a closed channel",
                  seq, pending_after, meta.source, session_text(meta.session_id));
    }
    // Started after the first command is in the channel, so its "enqueued" line comes first.
    if (new_worker) runtime_.spawn_detached(worker_loop(std::move(*new_worker), pending_));
    return seq;
}

std::pair<logging::Level, std::string> QueueRuntime::finish_line(std::uint64_t seq, std::size_t pending_after,
                                                                 std::uint64_t elapsed_ms, const char * source,
                                                                 const std::expected<void, std::string> & result,
                                                                 const std::optional<std::string> & panic) {
    using logging::Level;
    // Tested before `result`, which keeps its default success value when a task throws.
    if (panic)
        return {Level::Error, fmt::format("queue=transcribe seq={} event=panicked pending={} elapsed_ms={} source={} panic={}",
                                          seq, pending_after, elapsed_ms, source, *panic)};
    if (!result)
        return {Level::Error, fmt::format("queue=transcribe seq={} event=failed pending={} elapsed_ms={} source={} error={}",
                                          seq, pending_after, elapsed_ms, source, result.error())};
    // The threshold itself counts as slow: 3000 ms gives a warning, 2999 ms an info line.
    if (elapsed_ms >= kSlowTaskMs)
        return {Level::Warn,
                fmt::format("queue=transcribe seq={} event=finished pending={} elapsed_ms={} source={} slow_threshold_ms={}",
                            seq, pending_after, elapsed_ms, source, kSlowTaskMs)};
    return {Level::Info, fmt::format("queue=transcribe seq={} event=finished pending={} elapsed_ms={} source={}", seq,
                                     pending_after, elapsed_ms, source)};
}

asio::awaitable<void> QueueRuntime::worker_loop(runtime::Receiver<Command> rx, Pending pending) {
    log.info("queue=transcribe event=worker_started");
    for (;;) {
        auto command = co_await rx.async_recv();
        if (!command) {
            log.warn("queue=transcribe event=worker_stopped pending={} reason=channel_closed", pending->load());
            co_return;
        }
        // Copied out because the command is reset before the final log line. `source` stays a bare
        // pointer, so its text must outlive the task, as a string literal does.
        const auto seq = command->seq;
        const char * source = command->source;
        const auto session = session_text(command->session_id);
        log.info("queue=transcribe seq={} event=started pending={} source={} session_id={} queued_ms={}", seq,
                 pending->load(), source, session, whole_ms_since(command->enqueued_at));

        const auto started = std::chrono::steady_clock::now();
        std::expected<void, std::string> result;
        std::optional<std::string> panic;
        // Everything is caught here; an escaping exception would end this coroutine and leave
        // later commands without a worker.
        try {
            result = co_await std::move(*command->future);
        } catch (...) {
            panic = panic_payload_to_string(std::current_exception());
        }
        command.reset();  // the task's state (and the lease it holds) goes before the log line
        // Measured after the reset, so the time to destroy the task's state is included; the wait
        // in the queue is not, as it was logged as queued_ms.
        const auto elapsed_ms = whole_ms_since(started);
        const auto pending_after = decrement(*pending);

        const auto [level, line] = finish_line(seq, pending_after, elapsed_ms, source, result, panic);
        log.write(level, line);
    }
}

}  // namespace quorvel::transcribe

/*
 * Takes file paths from callers, queues them as jobs and keeps their state for later lookup.
 * submit() checks a path, records a job and sends its id through a bounded channel; run_worker()
 * receives the ids one by one and moves each job through begin(), progress() and finish() around
 * its transcription. The job table, its counters, the sender and the stop source sit in a State
 * shared by queue and worker and guarded by one mutex. start() must come before submit(). stop()
 * fails the open jobs at once without waiting for the worker, whose later results are then
 * dropped.
 */
#include "mcp/mcp_jobs.h"

#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "runtime/channel.h"
#include "text/utf8.h"

namespace quorvel::mcp {

namespace {
const logging::Logger log{"quorvel_lib::mcp::job_manager"};
using Clock = std::chrono::steady_clock;
using error::CommandError;

// Joins four 32-bit draws, each padded to 8 hex digits, so an id always has 32 characters. The
// device is shared by all callers, hence its own mutex.
std::string new_job_id() {
    static std::mutex mu;
    static std::random_device device;  // the kernel's random source
    std::lock_guard lock(mu);
    std::string id;
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", device());
    return id;
}

bool finished(JobStatus s) { return s == JobStatus::Completed || s == JobStatus::Failed; }
}  // namespace

std::string_view status_name(JobStatus s) {
    switch (s) {
        case JobStatus::Queued: return "queued";
        case JobStatus::Processing: return "processing";
        case JobStatus::Completed: return "completed";
        case JobStatus::Failed: return "failed";
    }
    return "failed";
}

// Held through a shared_ptr by the queue, the worker and the progress callbacks, so a
// transcription still winding down can report here after the JobQueue itself is gone.
struct JobQueue::State {
    struct Job {
        JobSnapshot snapshot;
        // As text: a std::filesystem::path keeps every component apart, and a path of 1,900 "/."
        // segments then costs 100 KB a job.
        std::string path;
        // Meaningful only once the status is Completed or Failed; eviction and cleanup() test the
        // status before they read it.
        Clock::time_point finished_at{};
        std::size_t bytes = 0;  // once finished: what keeping it costs
    };

    explicit State(JobQueueOptions o) : options(o) {}
    const JobQueueOptions options;
    mutable std::mutex mu;
    // The transparent comparison lets find() look up a string_view without building a string.
    std::map<std::string, Job, std::less<>> jobs;
    // Totals over the finished jobs in the table: count_finished() adds a job once and forget()
    // takes it off again, so finished jobs must leave the table through forget().
    std::size_t finished_count = 0, finished_bytes = 0;  // under mu
    // Present while the queue runs; dropping it lets the worker drain and end.
    std::optional<runtime::Sender<std::string>> sender;
    // Replaced on each start(); a worker keeps the one it was started with, so a restart cannot
    // undo an earlier stop request.
    std::shared_ptr<std::stop_source> stop;

    // An estimate in bytes. The id counts twice because it is both the map key and a snapshot
    // member.
    static std::size_t cost(const Job & job) {
        const auto & s = job.snapshot;
        std::size_t n = sizeof(Job) + 2 * s.id.size() + job.path.size() + s.stage.size();
        if (s.error) n += s.error->message.size() + s.error->error_key.size() + (s.error->details ? s.error->details->size() : 0);
        if (s.result) {
            n += s.result->full_text.size();
            for (const auto & seg : s.result->segments) n += sizeof(seg) + seg.text.size();
        }
        return n;
    }

    // Under mu: `job` has just finished; counts it and forgets the oldest finished jobs past the
    // bounds (never the one just finished).
    void count_finished(Job & job) {
        // Stored rather than computed again later, so forget() subtracts exactly what was added
        // here.
        job.bytes = cost(job);
        ++finished_count;
        finished_bytes += job.bytes;
        std::size_t dropped = 0;
        // With the default limit of 1000, the 1001st finished job pushes out one. The test for
        // more than one keeps a job whose result alone exceeds the byte limit, so its client can
        // still fetch it.
        while (finished_count > 1 && (finished_count > options.max_finished || finished_bytes > options.max_finished_bytes)) {
            auto oldest = jobs.end();
            for (auto it = jobs.begin(); it != jobs.end(); ++it)
                if (&it->second != &job && finished(it->second.snapshot.status) &&
                    (oldest == jobs.end() || it->second.finished_at < oldest->second.finished_at))
                    oldest = it;
            if (oldest == jobs.end()) break;
            forget(oldest);
            ++dropped;
        }
        if (dropped) log.warn("[MCP] 已完成任务过多，提前清理: count={}", dropped);
    }

    void forget(std::map<std::string, Job, std::less<>>::iterator it) {
        if (finished(it->second.snapshot.status)) {
            --finished_count;
            finished_bytes -= it->second.bytes;
        }
        jobs.erase(it);
    }

    // Queued → Processing; the path, or none when the job was failed or forgotten meanwhile.
    std::optional<std::filesystem::path> begin(const std::string & id) {
        // A stop fails waiting jobs but leaves their ids in the channel, so the worker can receive
        // an id whose job must no longer run.
        std::lock_guard lock(mu);
        auto it = jobs.find(id);
        if (it == jobs.end() || it->second.snapshot.status != JobStatus::Queued) return std::nullopt;
        it->second.snapshot.status = JobStatus::Processing;
        it->second.snapshot.stage = "开始转录";
        return it->second.path;
    }

    void progress(const std::string & id, const transcribe::TranscribeProgress & p) {
        std::lock_guard lock(mu);
        auto it = jobs.find(id);
        // Progress that arrives after a stop must not overwrite the failed job's stage.
        if (it == jobs.end() || it->second.snapshot.status != JobStatus::Processing) return;
        it->second.snapshot.progress = p.percent;
        it->second.snapshot.stage = p.stage;
    }

    // A job already failed by a stop keeps that outcome.
    void finish(const std::string & id, transcribe::FileTranscribeResult outcome) {
        std::lock_guard lock(mu);
        auto it = jobs.find(id);
        if (it == jobs.end() || finished(it->second.snapshot.status)) return;
        auto & s = it->second.snapshot;
        if (outcome) {
            s.status = JobStatus::Completed;
            s.progress = 100;
            s.stage = "转录完成";
            s.result = std::move(*outcome);
        } else {
            s.status = JobStatus::Failed;
            s.stage = "转录失败";
            log.error("[MCP] 转录任务失败: job_id={}, error={}", id, logging::peer_text(outcome.error().to_log_string()));
            s.error = std::move(outcome.error());
        }
        it->second.finished_at = Clock::now();
        count_finished(it->second);
    }
};

TranscribeJob transcribe_with(transcribe::FileTranscriber & files) {
    return [&files](transcribe::FileJob job) { return files.run(std::move(job)); };
}

CheckFile check_with(const transcribe::FileTranscriber & files) {
    return [&files](const std::filesystem::path & path) { return files.check_file(path); };
}

JobQueue::JobQueue(runtime::Runtime & runtime, TranscribeJob transcribe, CheckFile check, JobQueueOptions options)
    : runtime_(runtime), transcribe_(std::move(transcribe)), check_(std::move(check)), options_(options),
      state_(std::make_shared<State>(options)) {}

JobQueue::~JobQueue() {
    // stop() returns early when the queue is not running, so the timer is cancelled here as well.
    stop();
    cleanup_timer_.cancel();
}

namespace {

// Parameters are taken by value and live in the coroutine frame, so the worker does not depend on
// the JobQueue's members while it is suspended.
asio::awaitable<void> run_worker(std::shared_ptr<JobQueue::State> st, runtime::Receiver<std::string> rx,
                                 TranscribeJob transcribe, std::shared_ptr<std::stop_source> stop) {
    log.info("[MCP] 任务处理器已启动");
    for (;;) {
        // Ids still in the channel are delivered first; an empty value comes once the sender is
        // gone and ends the loop.
        std::optional<std::string> id = co_await rx.async_recv();
        if (!id) break;
        auto path = st->begin(*id);
        if (!path) continue;  // failed by a stop while it waited
        log.info("[MCP] 开始处理任务: job_id={}, path={}", *id, logging::peer_text(path->string()));
        transcribe::FileJob job{
            .path = std::move(*path),
            .cancelled = [stop] { return stop->stop_requested(); },
            .progress = [st, id = *id](const transcribe::TranscribeProgress & p) { st->progress(id, p); },
        };
        transcribe::FileTranscribeResult outcome;
        // Covers both making the task and awaiting it: an exception fails this one job and the
        // worker goes on to the next.
        try {
            auto task = transcribe(std::move(job));
            outcome = co_await std::move(task);
        } catch (const std::exception & e) {
            // The exception's own text stays in our log; the client learns only that it failed.
            log.error("[MCP] 转录任务出错: job_id={}, error={}", *id, logging::peer_text(e.what()));
            outcome = std::unexpected(CommandError::transcribe_process_failed("内部错误"));
        }
        st->finish(*id, std::move(outcome));
    }
    log.info("[MCP] 任务处理器已停止");
}

}  // namespace

void JobQueue::start() {
    std::lock_guard lock(state_->mu);
    if (state_->sender) return;
    // Every start gets a fresh channel and stop source, so a worker left over from before a stop
    // still drains its own channel and ends.
    auto [tx, rx] = runtime::channel<std::string>(options_.capacity);
    state_->sender.emplace(std::move(tx));
    state_->stop = std::make_shared<std::stop_source>();
    runtime_.spawn_detached(run_worker(state_, std::move(rx), transcribe_, state_->stop));
    cleanup_timer_ = runtime_.every(options_.cleanup_period, [this] { cleanup(Clock::now()); });
}

void JobQueue::stop() {
    {
        // Jobs are failed under the same lock that finish() takes, so a result arriving later
        // finds the job finished and is ignored.
        std::lock_guard lock(state_->mu);
        if (!state_->sender) return;
        std::size_t failed = 0;
        for (auto & [id, job] : state_->jobs) {
            if (finished(job.snapshot.status)) continue;
            job.snapshot.status = JobStatus::Failed;
            job.snapshot.stage = "转录失败";
            job.snapshot.error = CommandError::from_text(kServerStoppedText);
            job.finished_at = Clock::now();
            // May erase other finished jobs during this loop. That is allowed because erasing from
            // a std::map invalidates only the erased element's iterator, and the current job is
            // never the one dropped.
            state_->count_finished(job);
            ++failed;
        }
        state_->sender.reset();
        state_->stop->request_stop();
        if (failed) log.warn("[MCP] 服务停止，未完成的任务已标记失败: count={}", failed);
    }
    // The lock is released by now, so a cleanup() already under way can still take it.
    cleanup_timer_.cancel();
}

std::expected<std::string, CommandError> JobQueue::submit(const std::filesystem::path & path) {
    // Runs before the lock is taken, so a slow file check does not hold up lookups or the worker.
    // It also means a bad path is reported as such even when the queue is not running.
    if (auto ok = check_(path); !ok) return std::unexpected(std::move(ok.error()));
    std::lock_guard lock(state_->mu);
    if (!state_->sender) return std::unexpected(CommandError::from_text(kNotRunningText));
    auto id = new_job_id();
    State::Job job{JobSnapshot{.id = id, .stage = "排队中"}, path.native(), {}};
    // Recorded before the id is sent, with the lock held over both: a worker that receives the id
    // at once waits in begin() and then finds the job. If the channel is full, the entry is taken
    // out again and no one has seen it.
    state_->jobs.emplace(id, std::move(job));
    if (auto sent = state_->sender->try_send(id); !sent) {
        state_->jobs.erase(id);
        log.warn("[MCP] 任务队列已满，拒绝任务: path={}", logging::peer_text(path.string()));
        return std::unexpected(CommandError::from_text(kQueueFullText));
    }
    log.info("[MCP] 任务已加入队列: job_id={}, path={}", id, logging::peer_text(path.string()));
    return id;
}

std::optional<JobSnapshot> JobQueue::find(std::string_view id) const {
    std::lock_guard lock(state_->mu);
    auto it = state_->jobs.find(id);
    if (it == state_->jobs.end()) return std::nullopt;
    // Returns a copy, so the caller can read it without the lock while the worker carries on.
    return it->second.snapshot;
}

std::size_t JobQueue::cleanup(Clock::time_point now) {
    std::lock_guard lock(state_->mu);
    std::size_t removed = 0;
    for (auto it = state_->jobs.begin(); it != state_->jobs.end();) {
        const auto & job = it->second;
        if (finished(job.snapshot.status) && now - job.finished_at >= options_.retention) {
            // The iterator moves on before forget() erases the element it pointed to.
            state_->forget(it++);
            ++removed;
        } else {
            ++it;
        }
    }
    if (removed) log.info("[MCP] 已清理过期任务: count={}", removed);
    return removed;
}

}  // namespace quorvel::mcp

#pragma once
// The MCP server's transcription jobs: a bounded queue (10 waiting jobs), one worker coroutine that
// transcribes them one at a time, and a cleanup every 60 s that forgets finished jobs after their
// retention. Finished jobs are also bounded in count and bytes (a client can finish thousands a
// minute on empty files): the oldest go first. Jobs outlive a stop and a restart of the server until they are cleaned up, so a client
// can still read that its job failed because the server stopped.
//
// Thread-safe: the HTTP server's threads submit and look up; the worker runs on the io pool.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error/command_error.h"
#include "runtime/runtime.h"
#include "transcribe/file_transcribe/file_transcribe_engine.h"

namespace quorvel::mcp {

enum class JobStatus { Queued, Processing, Completed, Failed };
std::string_view status_name(JobStatus s);  // "queued", "processing", "completed", "failed"

inline constexpr const char * kQueueFullText = "转录任务队列已满，请稍后重试";
inline constexpr const char * kNotRunningText = "MCP 服务未运行";
inline constexpr const char * kServerStoppedText = "MCP 服务已停止，任务未完成";

struct JobSnapshot {
    std::string id;
    JobStatus status = JobStatus::Queued;
    std::uint32_t progress = 0;  // percent
    std::string stage;
    std::optional<error::CommandError> error = std::nullopt;               // Failed
    std::optional<transcribe::TranscribeFileResult> result = std::nullopt;  // Completed
};

// One file transcription with its own stop.
using TranscribeJob = std::function<asio::awaitable<transcribe::FileTranscribeResult>(transcribe::FileJob)>;
// What a path must pass before it is queued.
using CheckFile = std::function<std::expected<void, error::CommandError>(const std::filesystem::path &)>;

// The program's: the jobs and checks of its file transcriber, which must outlive them.
TranscribeJob transcribe_with(transcribe::FileTranscriber & files);
CheckFile check_with(const transcribe::FileTranscriber & files);

struct JobQueueOptions {
    std::size_t capacity = 10;
    std::chrono::steady_clock::duration retention = std::chrono::hours(1);
    std::chrono::steady_clock::duration cleanup_period = std::chrono::seconds(60);
    // Finished jobs kept at most, by count and by the bytes of their paths, texts and results; past
    // either, the longest finished are forgotten before their retention ends.
    std::size_t max_finished = 1000;
    std::size_t max_finished_bytes = 64u << 20;
};

class JobQueue {
public:
    JobQueue(runtime::Runtime & runtime, TranscribeJob transcribe, CheckFile check, JobQueueOptions options = {});
    ~JobQueue();
    JobQueue(const JobQueue &) = delete;
    JobQueue & operator=(const JobQueue &) = delete;

    // Starts the worker and the cleanup; nothing when already started.
    void start();
    // Fails every unfinished job with kServerStoppedText, asks the running transcription to stop
    // and lets the worker end. Nothing when not started.
    void stop();

    // The new job's id. Errors: the file check's, kNotRunningText, kQueueFullText (code 0).
    std::expected<std::string, error::CommandError> submit(const std::filesystem::path & path);
    std::optional<JobSnapshot> find(std::string_view id) const;
    // Forgets the jobs that finished longer than the retention before `now`; how many.
    std::size_t cleanup(std::chrono::steady_clock::time_point now);

    struct State;

private:
    runtime::Runtime & runtime_;
    TranscribeJob transcribe_;
    CheckFile check_;
    JobQueueOptions options_;
    std::shared_ptr<State> state_;
    runtime::TimerHandle cleanup_timer_;
};

}  // namespace quorvel::mcp

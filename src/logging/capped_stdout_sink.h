#pragma once
// The log's mirror on standard output. Into a terminal it writes everything; into anything else (a
// desktop session's ~/.xsession-errors, the journal, a pipe) it stops at the log file's own cap,
// with one record saying so: 90,000 jobs once put 483 MB there while the file kept to 10 MB.
#include <cstdint>
#include <cstdio>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace quorvel::logging {

class CappedStdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // `out` is written by its descriptor's kind: a terminal has no cap.
    explicit CappedStdoutSink(std::uint64_t max_bytes, std::FILE * out = stdout);

protected:
    void sink_it_(const spdlog::details::log_msg & msg) override;
    void flush_() override;

private:
    std::FILE * out_;
    std::uint64_t max_bytes_;  // 0: no cap
    std::uint64_t written_ = 0;
    bool stopped_ = false;
};

}  // namespace quorvel::logging

/*
 * Formats each record to a stream and counts the bytes, until a record would pass the cap; one
 * notice is then written and all later records are dropped.
 */
#include "logging/capped_stdout_sink.h"

#include <unistd.h>

#include <fmt/format.h>

namespace quorvel::logging {

CappedStdoutSink::CappedStdoutSink(std::uint64_t max_bytes, std::FILE * out)
    : out_(out), max_bytes_(::isatty(::fileno(out)) ? 0 : max_bytes) {}

void CappedStdoutSink::sink_it_(const spdlog::details::log_msg & msg) {
    if (stopped_) return;
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a cap of 100 and 90 bytes written, a 10-byte line still fits. A 20-byte line is
    // replaced by the notice, which is written whatever its own length.
    if (max_bytes_ != 0 && written_ + line.size() > max_bytes_) {
        stopped_ = true;
        const auto text = fmt::format("[日志] 标准输出已达 {} 字节上限，之后的记录只写入日志文件", max_bytes_);
        spdlog::details::log_msg notice(msg.time, spdlog::source_loc{}, "quorvel_lib::logging", spdlog::level::warn, text);
        line.clear();
        formatter_->format(notice, line);
    }
    std::fwrite(line.data(), 1, line.size(), out_);
    written_ += line.size();
}

void CappedStdoutSink::flush_() { std::fflush(out_); }

}  // namespace quorvel::logging

#include "logging/keep_one_file_sink.h"

#include <system_error>

namespace quorvel::logging {

KeepOneFileSink::KeepOneFileSink(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    const auto existing = std::filesystem::file_size(path_, ec);
    open(!ec && existing > max_bytes_);
}

KeepOneFileSink::~KeepOneFileSink() {
    if (file_) std::fclose(file_);
}

void KeepOneFileSink::open(bool truncate) {
    if (file_) std::fclose(file_);
    file_ = std::fopen(path_.c_str(), truncate ? "wb" : "ab");
    if (!file_) throw spdlog::spdlog_ex("cannot open log file " + path_.string(), errno);
    std::error_code ec;
    size_ = truncate ? 0 : std::filesystem::file_size(path_, ec);
    if (ec) size_ = 0;
}

void KeepOneFileSink::sink_it_(const spdlog::details::log_msg & msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    if (size_ > 0 && size_ + line.size() > max_bytes_) open(true);
    std::fwrite(line.data(), 1, line.size(), file_);
    size_ += line.size();
}

void KeepOneFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace quorvel::logging

#pragma once
// A file sink that keeps only the newest file: when a record would take the file past its size
// limit, the file is discarded and started anew. A file already over the limit at open is dropped.
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace quorvel::logging {

class KeepOneFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    KeepOneFileSink(std::filesystem::path path, std::uint64_t max_bytes);
    ~KeepOneFileSink() override;
    const std::filesystem::path & path() const { return path_; }

protected:
    void sink_it_(const spdlog::details::log_msg & msg) override;
    void flush_() override;

private:
    void open(bool truncate);

    std::filesystem::path path_;
    std::uint64_t max_bytes_;
    std::uint64_t size_ = 0;
    std::FILE * file_ = nullptr;
};

}  // namespace quorvel::logging

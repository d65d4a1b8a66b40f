/*
 * Stores a dictation sample as a WAV file plus one line in an index. DatasetWriter::write holds
 * its lock over the whole sequence: create the directory, build and save the WAV in memory, then
 * append the JSON line that names it. Each step that fails is logged and ends the write, so a line
 * is appended only after its WAV was saved.
 */
#include "transcribe/pipeline/dataset.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fsutil/file_io.h"
#include "logging/log.h"

namespace quorvel::transcribe {
namespace {

namespace fs = std::filesystem;

const logging::Logger dataset_log{"quorvel_lib::transcribe::dataset"};

// Low byte first, as RIFF requires: 0x1234 goes out as 34 12, whatever the byte order of the host.
void put_u16(std::string & out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string & out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::int16_t to_pcm16(float x) {
    // Without this test a NaN would fall through the max below as -32768, a full-scale click.
    // Ordinary values: 0.5 becomes 16383, -1.0 becomes -32767 and 1.5 is held at 32767.
    if (std::isnan(x)) return 0;
    const float scaled = std::min(32767.0f, std::max(-32768.0f, x * 32767.0f));
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

// "2025-03-01_14-05-09-123" in local time.
std::string local_timestamp() {
    const auto now = std::chrono::system_clock::now();
    const auto since = now.time_since_epoch();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
    // The remainder is negative for a clock set before 1970, which would put a minus sign into the
    // file name.
    if (ms < 0) ms += 1000;
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d_%H-%M-%S", &tm);
    return fmt::format("{}-{:03}", buf, ms);
}

// The index only ever grows: each line goes on in one write to a file opened for appending, so a
// crash leaves whole lines (fsutil writes whole files, which this is not).
std::expected<int, std::string> open_for_append(const fs::path & path) {
    // The mode applies only when the file is created; an existing index keeps its permissions.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(fsutil::errno_text(errno));
    return fd;
}

// A write may take only part of the bytes or be interrupted by a signal, so the loop goes on with
// what is left.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fsutil::errno_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> save_wav(const fs::path & path, std::span<const float> samples,
                                          std::uint32_t sample_rate) {
    const std::uint64_t data_bytes = 2ull * samples.size();
    // The RIFF size field holds 36 + data_bytes in 32 bits, so the limit leaves room for those 36
    // as well.
    if (data_bytes > std::numeric_limits<std::uint32_t>::max() - 36u)
        return std::unexpected(std::string("完成 WAV 写入失败: WAV 数据超过 4 GiB"));
    std::string bytes;
    bytes.reserve(44 + data_bytes);
    bytes += "RIFF";
    // The size leaves out the first 8 of the 44 header bytes. One second at 16000 Hz has 32000
    // data bytes, so this field is 32036 and the file 32044 bytes long.
    put_u32(bytes, static_cast<std::uint32_t>(36 + data_bytes));
    bytes += "WAVEfmt ";
    put_u32(bytes, 16);
    put_u16(bytes, 1);  // PCM
    put_u16(bytes, 1);  // mono
    put_u32(bytes, sample_rate);
    put_u32(bytes, sample_rate * 2);  // byte rate
    put_u16(bytes, 2);                // block align
    put_u16(bytes, 16);               // bits per sample
    bytes += "data";
    put_u32(bytes, static_cast<std::uint32_t>(data_bytes));
    for (const float x : samples) put_u16(bytes, static_cast<std::uint16_t>(to_pcm16(x)));

    if (auto written = fsutil::write_file(path, bytes, 0600); !written) {  // the user's voice
        const auto & e = written.error();
        return std::unexpected((e.at_open ? "创建 WAV 文件失败: " : "写入 WAV 样本失败: ") + e.description);
    }
    return {};
}

std::string dataset_line(const std::string & audio, const std::string & raw_text, const std::string & text) {
    // The ordered type keeps the keys in insertion order. Line breaks inside the texts are escaped
    // by the dump, so a record stays on one line.
    nlohmann::ordered_json j;
    j["audio"] = audio;
    j["raw_text"] = raw_text;
    j["text"] = text;
    // A recogniser's stray invalid byte must not lose the sample: it becomes U+FFFD.
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void DatasetWriter::write(const fs::path & dir, const DatasetSample & sample) {
    std::lock_guard guard(lock_);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        dataset_log.error("[数据集] 创建目录失败: {}", fsutil::errno_text(ec.value()));
        return;
    }
    // The counter separates samples saved within the same millisecond. It advances even if the
    // save then fails, so numbers may have gaps.
    const auto name = fmt::format("{}_{}.wav", local_timestamp(), sequence_.fetch_add(1));
    if (auto saved = save_wav(dir / name, sample.samples, sample.sample_rate); !saved) {
        dataset_log.error("[数据集] 保存 WAV 失败: {}", saved.error());
        return;
    }
    // The line holds the bare file name, relative to the directory of the index, so the directory
    // can be moved as a whole.
    const auto line = dataset_line(name, sample.raw_text, sample.text);
    auto fd = open_for_append(dir / kDatasetIndexName);
    if (!fd) {
        dataset_log.error("[数据集] 打开 JSONL 文件失败: {}", fd.error());
        return;
    }
    if (auto appended = write_all(*fd, line); !appended)
        dataset_log.error("[数据集] 写入 JSONL 失败: {}", appended.error());
    else
        dataset_log.debug("[数据集] 已保存: {}", name);
    ::close(*fd);
}

}  // namespace quorvel::transcribe

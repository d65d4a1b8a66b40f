#pragma once
// Training samples from dictation: each recognised recording, when the user turned dataset saving
// on, is kept as a 16-bit PCM WAV at its captured rate plus one line of `dataset.jsonl` naming the
// file and holding the recognised texts. Writes run on the blocking pool, one at a time, and
// report only through the log.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quorvel::transcribe {

inline constexpr const char * kDatasetDirName = "dataset";
inline constexpr const char * kDatasetIndexName = "dataset.jsonl";

// Mono 16-bit PCM: x × 32767 limited to the 16-bit range and truncated toward zero, NaN as 0.
// Errors: "创建 WAV 文件失败: …", "写入 WAV 样本失败: …", "完成 WAV 写入失败: …".
std::expected<void, std::string> save_wav(const std::filesystem::path & path, std::span<const float> samples,
                                          std::uint32_t sample_rate);

// One `dataset.jsonl` line: {"audio":…,"raw_text":…,"text":…} compact, with its line feed.
std::string dataset_line(const std::string & audio, const std::string & raw_text, const std::string & text);

struct DatasetSample {
    std::vector<float> samples;  // as captured
    std::uint32_t sample_rate = 0;
    std::string text;      // the final text
    std::string raw_text;  // as joined from the speech groups, before the text stages
};

// The writer. One per process: its counter numbers the files of this run from 0, and its lock keeps
// samples from interleaving.
class DatasetWriter {
public:
    // Creates `dir` if needed, writes "<local time>_<seq>.wav" and appends its line. Blocking.
    void write(const std::filesystem::path & dir, const DatasetSample & sample);

private:
    std::mutex lock_;
    std::atomic<std::uint64_t> sequence_{0};
};

}  // namespace quorvel::transcribe

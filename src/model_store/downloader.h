#pragma once
// Brings the files a model type needs from the model hub into the model store: each file goes to
// its ".part" file first, resumes from it with a Range request, and gets its final name only when it
// is exactly the catalogue size. Progress goes out as "model-download-progress".
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <stop_token>
#include <string>

#include "json/json.h"

#include "events/events.h"
#include "model_store/catalog.h"
#include "model_store/location.h"

namespace quorvel::model_store {

inline constexpr const char * kDefaultHubUrl = "https://www.modelscope.cn";
// A failed file is given up after this many attempts in a row that did not lengthen its ".part".
inline constexpr unsigned kStallLimit = 3;

struct DownloadTiming {
    std::chrono::milliseconds retry_wait{2000};         // pause after a failed attempt
    std::chrono::milliseconds progress_interval{1000};  // minimum gap between progress events in a transfer
    std::chrono::milliseconds request_timeout{1'800'000};  // whole request, connect to last body byte
    // A transfer that brings fewer than `slow_floor_bytes` a second over a whole window ends as too
    // slow: a hub that drips a byte at a time would otherwise take years over a model, with the
    // progress bar moving. It is not retried at once; the user's Retry resumes from the part file.
    std::chrono::milliseconds slow_window{30'000};
    std::uint64_t slow_floor_bytes = 1024;
};

struct DownloaderConfig {
    std::string hub_base_url = kDefaultHubUrl;  // scheme://host[:port], no trailing slash
    DownloadTiming timing;
};

struct ModelDownloadProgress {
    static constexpr const char * kName = events::names::kModelDownloadProgress;
    std::string model_type;
    std::uint64_t downloaded_bytes = 0;
    std::uint64_t total_bytes = 0;
    Json to_json() const;
};

// Why a download ended without its files: the user is told which of these it was (the text itself
// goes to the log). Each has a native error key of its own, "error.download.<reason>".
enum class DownloadReason { Network, Server, Disk, Cancelled, Slow, Other };

struct DownloadError {
    DownloadReason reason = DownloadReason::Other;
    std::string text;

    DownloadError() = default;
    DownloadError(DownloadReason r, std::string t) : reason(r), text(std::move(t)) {}
    // A failure of no known kind (the store location, a task that could not run).
    DownloadError(std::string t) : text(std::move(t)) {}  // NOLINT: implicit on purpose
    bool operator==(const DownloadError &) const = default;
    friend std::ostream & operator<<(std::ostream & os, const DownloadError & e) { return os << e.text; }
};

// "error.download.network", ".server", ".disk", ".cancelled", ".slow" or ".unknown".
const char * download_reason_key(DownloadReason reason);
// A transfer's own failure code (a CURLcode) as a reason: no answer from the host is the network.
DownloadReason reason_of_transfer_code(int curl_code);

class Downloader {
public:
    Downloader(const Catalog & catalog, const ModelLocation & location, events::Events events, DownloaderConfig config);

    // Downloads every missing file of the model type and its companion models into the current
    // store; the first file that cannot be downloaded ends the run with its error text. Takes no
    // store lock itself. A stop request ends the run at its current step.
    std::expected<void, DownloadError> download_missing(AsrModelType type, std::stop_token stop = {}) const;

    const DownloaderConfig & config() const { return config_; }

private:
    const Catalog & catalog_;
    const ModelLocation & location_;
    events::Events events_;
    DownloaderConfig config_;
};

// The request URL of one file on the hub.
std::string hub_file_url(const std::string & base_url, const ModelSpec & spec, const ModelFile & file);

}  // namespace quorvel::model_store

#include "model_store/downloader.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "http_utils/curl_options.h"
#include "logging/log.h"
#include "logging/peer_text.h"
#include "fsutil/dirs.h"
#include "fsutil/file_io.h"
#include "text/ascii.h"

namespace quorvel::model_store {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const logging::Logger & downloader_log() {
    static const logging::Logger l{"quorvel_lib::model_store::downloader"};
    return l;
}

// The hub serves browsers; it is asked as one.
constexpr const char * kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36";
constexpr const char * kCancelled = "下载已取消";
// Room for a long store path in a logged error.
constexpr std::size_t kErrorLogBytes = 2048;

void ensure_curl_global() {
    static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ok;
}

// Length of the file (links followed); 0 whatever the reason it cannot be read.
std::uint64_t part_len(const fs::path & p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string discard(const fs::path & p, std::string error) {
    (void)::unlink(p.c_str());
    return error;
}

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000);
    return fmt::format("{}", static_cast<double>(ms.count()) / 1000.0);
}

// A header value as text: anything but tab or printable ASCII makes it unreadable (empty).
std::string header_text(std::string_view v) {
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    return std::string(v);
}

struct Run {
    const events::Events & events;
    std::string model_type;
    std::uint64_t total = 0;
    std::uint64_t completed = 0;

    void progress(std::uint64_t received) const {
        try {
            events.emit(ModelDownloadProgress{model_type, completed + received, total});
        } catch (...) {
            // A window that cannot take the event does not stop the download.
        }
    }
};

// One attempt at one file: the callbacks of the transfer and what they learned.
struct Attempt {
    const Run & run;
    const ModelFile & file;
    const fs::path & part;
    std::string display;  // final path shown in messages
    std::string url;
    std::uint64_t offset = 0;
    std::chrono::milliseconds progress_interval{};
    std::stop_token stop;
    std::chrono::milliseconds slow_window{};
    std::uint64_t slow_floor_bytes = 0;

    long status = 0;
    std::string reason{};
    std::string content_range{};
    bool location_seen = false;
    // Headers that must be there once or agree: a second value is a peer contradicting itself.
    unsigned content_ranges = 0, locations = 0;
    std::vector<std::string> content_lengths{};
    bool chunked = false;
    std::uint64_t start = 0;                  // received when the body began
    std::optional<std::uint64_t> declared{};  // the body's stated length
    bool head_done = false;
    std::optional<std::string> failure{};
    DownloadReason failure_reason = DownloadReason::Other;
    int fd = -1;
    std::uint64_t received = 0;
    Clock::time_point last_progress{};
    // The transfer's speed, measured a window at a time from the request's start.
    Clock::time_point window_start = Clock::now();
    curl_off_t window_bytes = 0;
    bool too_slow = false;

    ~Attempt() { close_file(); }

    // Whether the window that just ended brought too little; starts the next window otherwise.
    bool slower_than_floor(curl_off_t now_bytes) {
        const auto now = Clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window_start);
        if (slow_window.count() <= 0 || elapsed < slow_window) return false;
        const auto got = static_cast<std::uint64_t>(std::max<curl_off_t>(0, now_bytes - window_bytes));
        if (got * 1000 < slow_floor_bytes * static_cast<std::uint64_t>(elapsed.count())) return too_slow = true;
        window_start = now;
        window_bytes = now_bytes;
        return false;
    }

    int close_file() {
        if (fd < 0) return 0;
        const int rc = ::close(std::exchange(fd, -1));
        return rc == 0 ? 0 : errno;
    }

    std::string status_error() const {
        const char * kind = status < 500 ? "client error" : "server error";
        return fmt::format("HTTP status {} ({} {}) for url ({})", kind, status, reason, url);
    }

    bool fail(DownloadReason why, std::string text) {
        failure = std::move(text);
        failure_reason = why;
        return false;
    }

    // What the framing headers state, or why they cannot be believed.
    std::optional<std::string> framing_problem() {
        if (content_ranges > 1) return "Content-Range 出现多次";
        if (locations > 1) return "Location 出现多次";
        if (content_lengths.empty()) return std::nullopt;
        if (chunked) return "Content-Length 与 Transfer-Encoding 同时出现";
        for (const auto & v : content_lengths) {
            // Digits only, and a number a file can have: curl reads an overflowing length as none.
            if (v.empty() || v.size() > 19 || !std::ranges::all_of(v, [](char c) { return c >= '0' && c <= '9'; }))
                return "Content-Length 无效: " + v.substr(0, 64);
            if (v != content_lengths.front()) return "Content-Length 出现多次且不一致";
        }
        declared = std::stoull(content_lengths.front());
        return std::nullopt;
    }

    // The response head is final: decide whether and how the body is kept.
    bool accept_head() {
        head_done = true;
        if (status == 416) return fail(DownloadReason::Server, discard(part, fmt::format("续传位置无效 ({})", display)));
        if (status >= 400 && status <= 599)
            return fail(DownloadReason::Server, fmt::format("服务器返回错误 ({}): {}", display, status_error()));
        // No HTTP status outside 200..599 delivers a file, whatever its body and length.
        if (status < 200 || status > 599)
            return fail(DownloadReason::Server,
                        fmt::format("服务器返回错误 ({}): invalid HTTP status {} for url ({})", display, status, url));
        if (auto problem = framing_problem())
            return fail(DownloadReason::Server, fmt::format("响应头冲突 ({}): {}", display, *problem));
        const bool resumed = status == 206;
        if (resumed) {
            const auto head = fmt::format("bytes {}-", offset);
            const auto tail = fmt::format("/{}", file.size);
            if (!content_range.starts_with(head) || !content_range.ends_with(tail))
                return fail(DownloadReason::Server, discard(part, fmt::format("续传范围不一致 ({}): {}", display, content_range)));
            received = offset;
        } else {
            // Any other success is the whole file from its first byte.
            received = 0;
        }
        start = received;
        if (declared && *declared > file.size - start) {
            failure = fmt::format("响应头冲突 ({}): Content-Length {} 超出文件剩余的 {} 字节", display, *declared, file.size - start);
            return false;
        }
        run.progress(received);
        // Only a regular file of our own takes the bytes: never through a symbolic link planted at the
        // part name (that would write or truncate the file it points to), never into a FIFO (the open
        // would wait for a reader) or a device. Such an entry is removed, so the next attempt starts a
        // real part file.
        fd = ::open(part.c_str(),
                    O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (resumed ? O_APPEND : O_TRUNC), 0666);
        std::string why;
        struct stat st {};
        if (fd < 0)
            why = fsutil::errno_text(errno);
        else if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            why = "not a regular file";
            close_file();
        }
        if (!why.empty()) {
            if (::lstat(part.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) discard(part, {});
            return fail(DownloadReason::Disk, fmt::format("创建文件失败 ({}): {}", display, why));
        }
        last_progress = Clock::now();
        return true;
    }

    bool on_header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A new response (after an interim answer or a redirect) starts its head afresh.
            status = 0;
            reason.clear();
            content_range.clear();
            location_seen = false;
            content_ranges = locations = 0;
            content_lengths.clear();
            chunked = false;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                auto rest = line.substr(sp + 1);
                status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
                reason = header_text(rest.size() > 4 ? rest.substr(4) : std::string_view{});
            }
            return true;
        }
        if (line == "\r\n" || line == "\n") {
            if (status < 200) return true;                              // interim answer
            if (status >= 300 && status < 400 && location_seen && locations == 1) return true;  // followed by the client
            return accept_head();
        }
        if (text::ascii_istarts_with(line, "content-range:")) {
            content_range = header_text(line.substr(14));
            ++content_ranges;
        } else if (text::ascii_istarts_with(line, "location:")) {
            location_seen = true;
            ++locations;
        } else if (text::ascii_istarts_with(line, "content-length:")) {
            content_lengths.push_back(header_text(line.substr(15)));
        } else if (text::ascii_istarts_with(line, "transfer-encoding:")) {
            chunked = true;
        }
        return true;
    }

    bool on_body(const char * data, std::size_t n) {
        if (!head_done && !accept_head()) return false;
        received += n;
        if (received > file.size) {
            close_file();
            // The excess chunk is never written.
            return fail(DownloadReason::Server, discard(part, fmt::format("文件大小超出预期 ({}): > {}", display, file.size)));
        }
        for (std::size_t done = 0; done < n;) {
            const auto w = ::write(fd, data + done, n - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                return fail(DownloadReason::Disk, fmt::format("写入文件失败 ({}): {}", display, fsutil::errno_text(errno)));
            }
            done += static_cast<std::size_t>(w);
        }
        if (Clock::now() - last_progress >= progress_interval) {
            run.progress(received);
            // Counted from when the event was out: a slow listener cannot see two events closer
            // together than the interval.
            last_progress = Clock::now();
        }
        return true;
    }

    // Nothing may unwind through the HTTP library's C frames: a throw ends the transfer as a failure.
    template <class F> std::size_t guarded(std::size_t n, F && step) {
        try {
            return step() ? n : 0;
        } catch (const std::exception & e) {
            failure = std::string("background task failed: ") + e.what();
        } catch (...) {
            failure = std::string("background task failed");
        }
        return 0;
    }
    static std::size_t header_cb(char * data, std::size_t size, std::size_t n, void * self) {
        auto * a = static_cast<Attempt *>(self);
        return a->guarded(size * n, [&] { return a->on_header(std::string_view(data, size * n)); });
    }
    static std::size_t write_cb(char * data, std::size_t size, std::size_t n, void * self) {
        auto * a = static_cast<Attempt *>(self);
        return a->guarded(size * n, [&] { return a->on_body(data, size * n); });
    }
    // curl calls it at least once a second, also while nothing arrives.
    static int xfer_cb(void * self, curl_off_t, curl_off_t now_bytes, curl_off_t, curl_off_t) {
        auto * a = static_cast<Attempt *>(self);
        return a->stop.stop_requested() || a->slower_than_floor(now_bytes) ? 1 : 0;
    }
};

struct CurlDeleter {
    void operator()(CURL * c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

class FileDownload {
public:
    FileDownload(CURL * curl, const Run & run, const DownloaderConfig & config, const ModelSpec & spec,
                 const ModelFile & file, fs::path final_path, std::stop_token stop)
        : curl_(curl), run_(run), config_(config), spec_(spec), file_(file), final_(std::move(final_path)),
          part_(part_path(final_)), display_(final_.string()), stop_(std::move(stop)) {}

    std::expected<void, DownloadError> with_retry() {
        const DownloadError cancelled{DownloadReason::Cancelled, kCancelled};
        unsigned stalls = 0;
        for (;;) {
            const auto before = part_len(part_);
            reason_ = DownloadReason::Other;
            auto r = attempt();
            if (r) return {};
            if (stop_.stop_requested()) return std::unexpected(cancelled);
            if (reason_ == DownloadReason::Slow) {
                downloader_log().error("下载失败: {}", logging::peer_text(r.error(), {}, kErrorLogBytes));
                return std::unexpected(DownloadError{reason_, r.error()});
            }
            const auto after = part_len(part_);
            stalls = after > before ? 1 : stalls + 1;
            if (stalls >= kStallLimit) {
                downloader_log().error("下载失败，连续 {} 次没有进展: {}", kStallLimit,
                                       logging::peer_text(r.error(), {}, kErrorLogBytes));
                return std::unexpected(DownloadError{reason_, r.error()});
            }
            // The error may quote the hub's headers.
            downloader_log().warn("下载失败 ({}/{}): {}，{}秒后重试", stalls, kStallLimit,
                                  logging::peer_text(r.error(), {}, kErrorLogBytes),
                       seconds_text(config_.timing.retry_wait));
            if (!wait(config_.timing.retry_wait)) return std::unexpected(cancelled);
        }
    }

private:
    bool wait(std::chrono::milliseconds d) {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        return !cv.wait_for(lock, stop_, d, [] { return false; }) && !stop_.stop_requested();
    }

    std::expected<void, std::string> attempt() {
        if (auto made = fsutil::create_dir_all(final_.parent_path()); !made) {
            reason_ = DownloadReason::Disk;
            return std::unexpected("创建模型目录失败: " + made.error());
        }
        const auto offset = part_len(part_);
        if (offset > file_.size) return std::unexpected(discard(part_, fmt::format("已下载部分超出预期 ({})", display_)));

        std::uint64_t received = offset;
        if (offset < file_.size) {
            auto r = transfer(offset);
            if (!r) return std::unexpected(r.error());
            received = *r;
        }
        if (received != file_.size) {
            reason_ = DownloadReason::Server;  // the answer ended before the file did
            return std::unexpected(fmt::format("文件不完整 ({}): {}/{}", display_, received, file_.size));
        }
        // The counter says whole; the file must agree before it may replace what lies at the final
        // path (something else may have cut the part file short under us).
        if (const auto actual = part_len(part_); actual != file_.size) {
            reason_ = DownloadReason::Disk;
            return std::unexpected(fmt::format("文件不完整 ({}): {}/{}", display_, actual, file_.size));
        }
        if (std::rename(part_.c_str(), final_.c_str()) != 0) {
            reason_ = DownloadReason::Disk;
            return std::unexpected(fmt::format("保存文件失败 ({}): {}", display_, fsutil::errno_text(errno)));
        }
        run_.progress(file_.size);
        downloader_log().info("文件下载完成: {}", display_);
        return {};
    }

    // One request from `offset`; the bytes of the file in its part file afterwards.
    std::expected<std::uint64_t, std::string> transfer(std::uint64_t offset) {
        const auto url = hub_file_url(config_.hub_base_url, spec_, file_);
        downloader_log().info("下载 {} <- {} (从 {} 字节开始)", display_, url, offset);
        Attempt a{run_, file_, part_, display_, url, offset, config_.timing.progress_interval, stop_,
                  config_.timing.slow_window, config_.timing.slow_floor_bytes};

        CURL * c = curl_;
        curl_easy_reset(c);
        const auto range = fmt::format("{}-", offset);
        const auto referer = config_.hub_base_url + "/";
        const bool https = config_.hub_base_url.starts_with("https://");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(c, CURLOPT_REFERER, referer.c_str());
        if (offset > 0) curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
        http_utils::set_safe_transfer_options(c, https);
        // Larger reads mean fewer writes for the gigabyte files; each chunk is still written at once.
        curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timing.request_timeout.count()));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Attempt::header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Attempt::write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &a);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Attempt::xfer_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &a);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

        const auto rc = curl_easy_perform(c);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
        if (a.failure) {
            reason_ = a.failure_reason;
            return std::unexpected(*a.failure);
        }
        if (rc != CURLE_OK && a.too_slow) {
            reason_ = DownloadReason::Slow;
            return std::unexpected(fmt::format("下载速度过慢 ({}): {} 秒内低于每秒 {} 字节，已下载 {}/{}，重试将从此处继续", display_,
                                               seconds_text(config_.timing.slow_window), config_.timing.slow_floor_bytes,
                                               std::max(a.received, offset), file_.size));
        }
        if (rc != CURLE_OK) {
            reason_ = reason_of_transfer_code(rc);
            const std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
            if (!a.head_done) return std::unexpected("发起下载请求失败: " + why);
            return std::unexpected(fmt::format("下载数据失败 ({}): {}", display_, why));
        }
        if (!a.head_done && !a.accept_head()) {
            reason_ = a.failure_reason;
            return std::unexpected(*a.failure);
        }
        if (const int err = a.close_file(); err != 0) {
            reason_ = DownloadReason::Disk;
            return std::unexpected(fmt::format("写入文件失败 ({}): {}", display_, fsutil::errno_text(err)));
        }
        // A body is whole only when it is as long as its answer said.
        if (a.declared && a.received - a.start != *a.declared) {
            reason_ = DownloadReason::Server;
            return std::unexpected(fmt::format("文件不完整 ({}): {}/{}", display_, a.received, a.start + *a.declared));
        }
        return a.received;
    }

    CURL * curl_;
    const Run & run_;
    const DownloaderConfig & config_;
    const ModelSpec & spec_;
    const ModelFile & file_;
    fs::path final_;
    fs::path part_;
    std::string display_;
    std::stop_token stop_;
    DownloadReason reason_ = DownloadReason::Other;  // of the last failed attempt
};

}  // namespace

Json ModelDownloadProgress::to_json() const {
    return {{"modelType", model_type}, {"downloadedBytes", downloaded_bytes}, {"totalBytes", total_bytes}};
}

std::string hub_file_url(const std::string & base_url, const ModelSpec & spec, const ModelFile & file) {
    // Catalogue values need no escaping; the repository id keeps its "/".
    return base_url + "/api/v1/models/" + spec.repo_id + "/repo?Revision=" + spec.revision + "&FilePath=" + file.path;
}

Downloader::Downloader(const Catalog & catalog, const ModelLocation & location, events::Events events,
                       DownloaderConfig config)
    : catalog_(catalog), location_(location), events_(std::move(events)), config_(std::move(config)) {}

const char * download_reason_key(DownloadReason reason) {
    switch (reason) {
    case DownloadReason::Network: return "error.download.network";
    case DownloadReason::Server: return "error.download.server";
    case DownloadReason::Disk: return "error.download.disk";
    case DownloadReason::Cancelled: return "error.download.cancelled";
    case DownloadReason::Slow: return "error.download.slow";
    case DownloadReason::Other: break;
    }
    return "error.download.unknown";
}

DownloadReason reason_of_transfer_code(int curl_code) {
    switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
        return DownloadReason::Network;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP_RETURNED_ERROR:
        return DownloadReason::Server;
    case CURLE_WRITE_ERROR:
        return DownloadReason::Disk;
    case CURLE_ABORTED_BY_CALLBACK:
        return DownloadReason::Cancelled;
    default:
        return DownloadReason::Other;
    }
}

std::expected<void, DownloadError> Downloader::download_missing(AsrModelType type, std::stop_token stop) const {
    auto base = location_.base_dir();
    if (!base) return std::unexpected(base.error());
    const auto list = pending_files(catalog_, location_, type, *base);
    Run run{events_, std::string(asr_model_type::to_name(type))};
    for (const auto & p : list) run.total += p.file->size;
    downloader_log().info("开始下载模型 {}: {} 个文件, {} bytes", run.model_type, list.size(), run.total);
    run.progress(0);

    ensure_curl_global();
    CurlHandle curl(curl_easy_init());
    if (!curl) return std::unexpected(DownloadError(std::string("创建HTTP客户端失败: curl_easy_init failed")));

    for (const auto & p : list) {
        FileDownload file(curl.get(), run, config_, *p.spec, *p.file, *base / p.spec->dir_name / p.file->path, stop);
        if (auto r = file.with_retry(); !r) return r;
        run.completed += p.file->size;
    }
    downloader_log().info("模型下载完成: {}", run.model_type);
    return {};
}

}  // namespace quorvel::model_store

/*
 * Finds, downloads and installs a newer release. A check asks the configured endpoints for a
 * manifest and turns it into a release; a download fetches that release's archive into memory; an
 * install verifies the signature, compares the signed version and platform with what was offered,
 * unpacks beside the install folder and swaps the folders. The methods keep nothing between these
 * steps, so the caller carries the release and the archive from one to the next. Both kinds of
 * request share one curl helper, which accepts only HTTPS and caps the size.
 */
#include "updater/updater.h"

#include <curl/curl.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "shell_context/configuration.h"
#include "text/ascii.h"
#include "text/json_limits.h"
#include "updater/archive.h"
#include "updater/install_tree.h"
#include "updater/minisign.h"

namespace quorvel::updater {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const logging::Logger log{"quorvel_lib::updater"};
constexpr std::size_t kMaxManifestBytes = 1 << 20;
// 2 << 30 is 2147483648 bytes, too large for a 32-bit int, hence the explicit std::size_t. The
// archive is held in memory whole.
constexpr std::size_t kMaxArchiveBytes = std::size_t{2} << 30;

// State of one request, handed to curl's callback through its user pointer. https_get fills it by
// position, so a field added in the middle shifts the values after it. `curl` is borrowed;
// https_get owns the handle.
struct Transfer {
    std::string body;
    std::size_t limit;
    const DownloadProgress * progress = nullptr;
    bool started = false;
    CURL * curl = nullptr;
    // Tells a refusal for size from other failures, since curl itself reports only a write error.
    bool too_big = false;
};

// Called with the first data, when the response headers are in and the length is known. Later
// calls do nothing.
void announce(Transfer & t) {
    if (t.started || !t.progress) return;
    t.started = true;
    // curl reports -1 for an unknown length, which is passed on as no value.
    curl_off_t len = -1;
    curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (t.progress->started) t.progress->started(len >= 0 ? std::optional<std::uint64_t>(len) : std::nullopt);
}

std::size_t on_data(char * p, std::size_t size, std::size_t n, void * user) {
    auto & t = *static_cast<Transfer *>(user);
    const auto bytes = size * n;
    // Counts the bytes received, not the length the server claims. With a limit of 1048576 and
    // 1048000 already held, a chunk of 1000 is refused before it is stored; a body of exactly the
    // limit passes. Returning less than was offered makes curl abort.
    if (t.body.size() + bytes > t.limit) {
        t.too_big = true;
        return 0;
    }
    announce(t);
    t.body.append(p, bytes);
    if (t.progress && t.progress->chunk) t.progress->chunk(bytes);
    return bytes;
}

void global_init() {
    static std::once_flag once;
    // curl's global setup has to precede the first handle, and not every build allows it from
    // several threads at once. call_once makes competing requests wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `limit` caps the body in bytes, a `timeout_s` of 0 sets no limit on the total time, and
// `progress` may be null.
std::expected<std::string, std::string> https_get(const UpdaterOptions & o, const std::string & url, std::size_t limit,
                                                  long timeout_s, const DownloadProgress * progress) {
    if (auto r = require_https(url); !r) return std::unexpected(r.error());
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("无法创建 HTTP 客户端"));
    Transfer t{{}, limit, progress, false, curl.get(), false};
    char err[CURL_ERROR_SIZE] = {};
    auto * c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // TLS only, redirects included: an http:// hop never carries an update.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name; the option above checks the
    // chain behind it.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Takes the place of curl's default CA file rather than adding to it.
    if (o.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file->c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, o.connect_timeout_s);
    if (timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
    // Together with the next option this ends a transfer that stays below one byte a second for
    // the configured time. It is what stops a stalled archive download, which has no total
    // timeout, while a slow one may go on.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, o.download_stall_s);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Turns a status of 400 or above into an error; otherwise the server's error page would be
    // returned as the body.
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Quorvel-Updater");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    const auto rc = curl_easy_perform(c);
    // Tested before `rc`, whose message would speak only of a failed write.
    if (t.too_big) return std::unexpected(fmt::format("下载内容过大: {}", url));
    // curl may leave the buffer empty, in which case its general text for the code is used.
    if (rc != CURLE_OK) return std::unexpected(fmt::format("请求 {} 失败: {}", url, *err ? err : curl_easy_strerror(rc)));
    announce(t);  // an empty body still starts
    return std::move(t.body);
}

}  // namespace

std::expected<void, std::string> require_https(std::string_view url) {
    if (!text::ascii_istarts_with(url, "https://")) return std::unexpected(fmt::format("更新地址必须使用 HTTPS: {}", url));
    return {};
}

std::expected<std::optional<Release>, std::string> release_from_manifest(const json & m, const std::string & target,
                                                                         const std::string & current) {
    if (!m.is_object() || !m.contains("version") || !m["version"].is_string())
        return std::unexpected(std::string("更新清单缺少 version"));
    const auto offered = m["version"].get<std::string>();
    auto have = shell_context::parse_semver(current);
    auto next = shell_context::parse_semver(offered);
    if (!have) return std::unexpected(fmt::format("当前版本号无效: {}", current));
    if (!next) return std::unexpected(fmt::format("更新清单的版本号无效: {}", offered));
    // An empty optional means there is nothing to install. Since this comes before the platform
    // lookup, a manifest without this platform is an error only when its version is newer.
    if (!shell_context::version_newer(*next, *have)) return std::optional<Release>();
    auto platforms = m.find("platforms");
    if (platforms == m.end() || !platforms->is_object() || !platforms->contains(target))
        return std::unexpected(fmt::format("更新清单没有适用于 {} 的更新包", target));
    // The contains() test above is needed: [] on a constant JSON object is undefined for a missing
    // key.
    const auto & p = (*platforms)[target];
    // A missing member reads as null here, so one test covers both absent and wrongly typed
    // values.
    if (!p.is_object() || !p.value("url", json()).is_string() || !p.value("signature", json()).is_string())
        return std::unexpected(fmt::format("更新清单中 {} 的条目缺少 url 或 signature", target));
    Release r;
    r.current_version = current;
    r.version = offered;
    // Date and notes are optional; a value that is not a string counts as absent.
    r.date = m.value("pub_date", json()).is_string() ? m["pub_date"].get<std::string>() : "";
    r.body = m.value("notes", json()).is_string() ? m["notes"].get<std::string>() : "";
    r.url = p["url"].get<std::string>();
    r.signature = p["signature"].get<std::string>();
    r.raw = m;
    // Refusing the address now means such a release is never offered, rather than failing at
    // download.
    if (auto h = require_https(r.url); !h) return std::unexpected(h.error());
    return std::optional<Release>(std::move(r));
}

std::expected<SignedRelease, std::string> signed_release_of(std::string_view comment) {
    std::optional<std::string> version, platform;
    // Two values would leave the reader to pick one: the signer meant neither for sure.
    auto take = [](std::string_view word, std::string_view key, std::optional<std::string> & field) -> std::expected<void, std::string> {
        if (!word.starts_with(key)) return {};
        if (field) return std::unexpected(fmt::format("更新包签名的可信注释中有多个 {}", key.substr(0, key.size() - 1)));
        field = std::string(word.substr(key.size()));
        return {};
    };
    while (!comment.empty()) {
        const auto end = comment.find_first_of(" \t");
        const auto word = comment.substr(0, end);
        // Without a further separator the rest is used up and the loop ends. Doubled spaces give
        // empty words, which match neither key.
        comment.remove_prefix(end == std::string_view::npos ? comment.size() : end + 1);
        if (auto r = take(word, "version:", version); !r) return std::unexpected(r.error());
        if (auto r = take(word, "platform:", platform); !r) return std::unexpected(r.error());
    }
    // Without a signed version any older archive of ours would pass for the offered one.
    if (!version || version->empty()) return std::unexpected(std::string("更新包签名的可信注释中没有版本号，无法确认它就是所提供的版本"));
    if (!platform || platform->empty()) return std::unexpected(std::string("更新包签名的可信注释中没有平台，无法确认它适用于本机"));
    return SignedRelease{std::move(*version), std::move(*platform)};
}

std::expected<void, std::string> check_signed_release(const SignedRelease & s, const std::string & offered,
                                                      const std::string & current, const std::string & target) {
    // Compares the texts, not the parsed versions, so the signer and the manifest must spell the
    // version alike.
    if (s.version != offered)
        return std::unexpected(fmt::format("更新包签名中的版本 {} 与更新清单提供的版本 {} 不一致", s.version, offered));
    const auto signed_version = shell_context::parse_semver(s.version);
    const auto running = shell_context::parse_semver(current);
    // Repeats the manifest's test on the signed version, because the release passed to an install
    // need not come straight from a check.
    if (!signed_version || !running || !shell_context::version_newer(*signed_version, *running))
        return std::unexpected(fmt::format("更新包签名中的版本 {} 不比当前版本 {} 新", s.version, current));
    if (s.platform != target)
        return std::unexpected(fmt::format("更新包签名中的平台 {} 不是本机的 {}", s.platform, target));
    return {};
}

// Endpoints are tried in order, and only a failed fetch or invalid JSON moves on to the next. The
// first manifest that parses decides the result, even if its content is refused or offers nothing
// newer.
std::expected<std::optional<Release>, std::string> Updater::check() const {
    if (options_.endpoints.empty()) return std::unexpected(std::string("未配置更新地址"));
    std::string last_error;
    for (const auto & endpoint : options_.endpoints) {
        auto body = https_get(options_, endpoint, kMaxManifestBytes, options_.manifest_timeout_s, nullptr);
        if (!body) {
            last_error = body.error();
            log.warn("[更新] 获取更新清单失败: {}", logging::peer_text(last_error));
            continue;
        }
        // A peer's document: never deeper than the cap, or copying it would overflow the stack.
        auto manifest = text::parse_json_limited<json>(*body);
        if (!manifest) {
            last_error = fmt::format("更新清单不是有效的 JSON: {}: {}", endpoint, manifest.error());
            log.warn("[更新] {}", logging::peer_text(last_error));
            continue;
        }
        return release_from_manifest(*manifest, options_.target, options_.current_version);
    }
    // Reached only when every endpoint failed; the earlier errors are in the log alone.
    return std::unexpected(last_error);
}

std::expected<std::string, std::string> Updater::download(const Release & release, const DownloadProgress & progress) const {
    log.info("[更新] 开始下载更新 version={} url={}", logging::peer_text(release.version), logging::peer_text(release.url));
    // The 0 leaves the total time open. The bytes are returned unverified; the signature is
    // checked on install.
    return https_get(options_, release.url, kMaxArchiveBytes, 0, &progress);
}

std::expected<void, std::string> Updater::check_install_dir() const {
    // Resolves "." and ".." by text alone, so /opt/x/../app becomes /opt/app. The install uses the
    // same form, so the folder checked is the folder replaced.
    return check_own_install_dir(options_.install_dir.lexically_normal(), options_.program, options_.home_dir);
}

std::expected<void, std::string> Updater::install(const Release & release, const std::string & archive) const {
    // Checked again even if the caller did so before downloading, because files may have been
    // added to the folder since.
    if (auto own = check_install_dir(); !own) return own;
    // Nothing is unpacked, let alone installed, before the signature holds and names this release.
    auto key = parse_public_key(options_.pubkey);
    if (!key) return std::unexpected("更新包签名校验失败: " + key.error());
    auto sig = parse_signature(release.signature);
    if (!sig) return std::unexpected("更新包签名校验失败: " + sig.error());
    // Covers the same bytes in memory that are unpacked below, with no file in between that could
    // change.
    if (auto v = verify(std::span(reinterpret_cast<const std::uint8_t *>(archive.data()), archive.size()), *sig, *key); !v)
        return std::unexpected("更新包签名校验失败: " + v.error());
    // The comment is used only now that its own signature has held.
    const auto signed_release = signed_release_of(sig->trusted_comment);
    if (!signed_release) return std::unexpected("已拒绝安装更新包: " + signed_release.error());
    if (auto b = check_signed_release(*signed_release, release.version, options_.current_version, options_.target); !b)
        return std::unexpected("已拒绝安装更新包: " + b.error());
    const fs::path dir = options_.install_dir.lexically_normal();
    // The process id keeps two running copies from sharing these folders. For /opt/app and id 4321
    // they are /opt/app.update-4321 and /opt/app.old-4321; as siblings of the install folder they
    // can normally be reached by a plain rename.
    const auto tag = std::to_string(::getpid());
    const fs::path staging = dir.parent_path() / (dir.filename().string() + ".update-" + tag);
    const fs::path old = dir.parent_path() / (dir.filename().string() + ".old-" + tag);
    std::error_code ec;
    // Removes what an earlier process with the same id may have left. If that fails,
    // create_directory returns false for the existing folder and the install stops, since
    // unpacking needs an empty one.
    fs::remove_all(staging, ec);
    if (!fs::create_directory(staging, ec)) return std::unexpected(fmt::format("创建临时安装目录失败: {}", ec.message()));
    // Run on the spot, so that each failure inside leaves through the one place that removes the
    // staging folder.
    auto unpacked = [&]() -> std::expected<void, std::string> {
        if (auto r = extract_tar_gz(archive, staging); !r) return r;
        // A signed archive without the program would leave nothing to start.
        const auto program = fs::symlink_status(staging / options_.program, ec);
        // A link under the program's name is refused, and so is a file its owner may not execute.
        if (!fs::is_regular_file(program) || (program.permissions() & fs::perms::owner_exec) == fs::perms::none)
            return std::unexpected(fmt::format("更新包中没有程序 {}", options_.program));
        // Written after unpacking, so it names every entry; the next update's folder check depends
        // on it.
        return write_tree_listing(staging);
    }();
    if (!unpacked) {
        fs::remove_all(staging, ec);
        return unpacked;
    }
    // No cleanup is needed on failure: the swap removes the staging folder itself.
    if (auto swapped = swap_in_tree(staging, dir, old); !swapped) return swapped;
    log.info("[更新] 已安装版本 {}", logging::peer_text(release.version));
    return {};
}

}  // namespace quorvel::updater

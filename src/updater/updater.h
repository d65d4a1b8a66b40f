#pragma once
// The updater: reads the update manifest from the configured endpoint, compares the offered
// version with the running one, downloads the platform's archive with progress, verifies its
// minisign signature against the configured public key and only then installs it, putting the new
// tree in the place of the app's own install folder (see install_tree.h). Every request is HTTPS;
// a failure at any step leaves the running installation as it was.
//
// The manifest:
//   {"version": "1.7.0", "notes": "...", "pub_date": "2026-03-01T08:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../Quorvel_1.7.0_linux-x86_64.tar.gz",
//                                   "signature": "<the .minisig file, as text or Base64>"}}}
// The manifest itself is not signed: the signature's trusted comment is, and it names the archive's
// version and platform ("timestamp:...\tfile:...\tversion:1.7.0\tplatform:linux-x86_64", as
// scripts/package writes it), so an older signed archive cannot be offered as a newer release.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::updater {

struct UpdaterOptions {
    std::vector<std::string> endpoints;  // tried in order until one answers
    std::string pubkey;                  // minisign public key (Base64 of its file)
    std::string current_version;
    std::string target = "linux-x86_64";
    std::filesystem::path install_dir;                  // replaced whole by an update, when it is the app's own
    std::string program = "quorvel";                    // the executable's name in it (and in every archive)
    std::filesystem::path home_dir;                     // the user's home, whose shared folders are never replaced
    std::optional<std::filesystem::path> ca_file;       // none: the system's certificate store
    long connect_timeout_s = 30;
    long manifest_timeout_s = 60;
    long download_stall_s = 60;  // a download with no progress for this long fails
};

struct Release {
    std::string current_version;
    std::string version;
    std::string date;
    std::string body;  // release notes
    std::string url;
    std::string signature;
    nlohmann::json raw;  // the manifest
};

// The release the manifest offers for `target` when it is newer than `current`, or none.
std::expected<std::optional<Release>, std::string> release_from_manifest(const nlohmann::json & manifest,
                                                                         const std::string & target,
                                                                         const std::string & current);

// The fields of a trusted comment: whitespace-separated "key:value" words, others ignored.
struct SignedRelease {
    std::string version;
    std::string platform;
};
// Refuses a comment without exactly one version and one platform.
std::expected<SignedRelease, std::string> signed_release_of(std::string_view trusted_comment);
// Refuses an archive signed for another version than the `offered` one (the same text), one not
// newer than the `current` (running) version, or one for another platform than `target`.
std::expected<void, std::string> check_signed_release(const SignedRelease & signed_release, const std::string & offered,
                                                      const std::string & current, const std::string & target);

struct DownloadProgress {
    std::function<void(std::optional<std::uint64_t> content_length)> started;
    std::function<void(std::size_t chunk)> chunk;
};

class Updater {
public:
    explicit Updater(UpdaterOptions options) : options_(std::move(options)) {}

    std::expected<std::optional<Release>, std::string> check() const;
    std::expected<std::string, std::string> download(const Release & release, const DownloadProgress & progress) const;
    // Verifies, unpacks beside the installation and swaps it in.
    std::expected<void, std::string> install(const Release & release, const std::string & archive) const;
    // Whether an update may replace the install folder (the reason when not).
    std::expected<void, std::string> check_install_dir() const;

    const UpdaterOptions & options() const { return options_; }

private:
    UpdaterOptions options_;
};

// "https://..." only; the text names the refused URL.
std::expected<void, std::string> require_https(std::string_view url);

}  // namespace quorvel::updater

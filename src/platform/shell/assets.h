#pragma once
// Front-end files served under the app's own scheme: a table compiled into the program (entries
// raw or Brotli-compressed), or, in development, a folder on disk.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvel::platform::shell {

struct EmbeddedAsset {
    std::string_view path;  // "/index.html", "/assets/main.js", ...
    const unsigned char * data;
    std::size_t size;
    bool brotli;            // data is a Brotli stream of the file
};

// "'sha256-<base64>'" of a script's uncompressed bytes: a source a script-src directive admits.
struct ScriptHash {
    std::string_view path;
    std::string_view hash;
};

class AssetSource {
public:
    virtual ~AssetSource() = default;
    // The file's bytes for an asset path ("/index.html"), or none.
    virtual std::optional<std::string> load(std::string_view path) const = 0;
};

class EmbeddedAssets final : public AssetSource {
public:
    explicit EmbeddedAssets(std::span<const EmbeddedAsset> table) : table_(table) {}
    std::optional<std::string> load(std::string_view path) const override;

private:
    std::span<const EmbeddedAsset> table_;
};

// Development mode: files below `root`; nothing outside it is ever served.
class FolderAssets final : public AssetSource {
public:
    explicit FolderAssets(std::filesystem::path root);
    std::optional<std::string> load(std::string_view path) const override;

private:
    std::filesystem::path root_;
};

// The policy every app page is served with: scripts only from the app's own files, and no request
// to any other host, from an image in a shown text (an AI summary, release notes) or from a script.
// Images may also be inline (data:) or made by the page (blob:, the share picture).
inline constexpr const char * kAppContentSecurityPolicy =
    "script-src 'self'; img-src 'self' data: blob:; connect-src 'self'";

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

// "app://localhost/a/b.js?x#y" -> "/a/b.js"; the root and directory URLs give their index.html.
// None for another scheme or host, or a path that is not clean (dot segments, NUL, bad escapes).
std::optional<std::string> asset_path_from_url(std::string_view url);

// A page of the app as a URL: "index.html" -> "app://localhost/index.html".
std::string app_url(std::string_view page);

bool brotli_decompress(std::span<const unsigned char> in, std::string & out);

}  // namespace quorvel::platform::shell

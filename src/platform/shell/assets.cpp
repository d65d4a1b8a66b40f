/*
 * Maps URLs of the app's own scheme to asset paths and loads the bytes behind them, from a
 * compiled-in table or from a folder. A URL is first reduced to a decoded, checked path starting
 * with "/", and that path is what both sources take and what the content type is chosen from.
 * Failures come back as an empty optional or false, and the sources do not say why a load failed.
 */
#include "platform/shell/assets.h"

#include <array>
#include <fstream>
#include <iterator>
#include <vector>

#include <brotli/decode.h>

namespace quorvel::platform::shell {

namespace {
// Has no closing slash, so the bare host also matches; what follows it must be checked separately.
constexpr std::string_view kPrefix = "app://localhost";

int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Appends to out and does not clear it. On failure out may hold a partial result, so the caller
// must drop it, as EmbeddedAssets::load does.
bool brotli_decompress(std::span<const unsigned char> in, std::string & out) {
    auto * state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return false;
    std::size_t avail_in = in.size();
    const std::uint8_t * next_in = in.data();
    std::array<std::uint8_t, 65536> buf;
    BrotliDecoderResult r;
    do {
        std::size_t avail_out = buf.size();
        std::uint8_t * next_out = buf.data();
        r = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<const char *>(buf.data()), buf.size() - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // The loop ends on success, on an error or when the decoder wants more input. All input was
    // given at once, so that last case means a truncated stream and counts as failure.
    BrotliDecoderDestroyInstance(state);
    return r == BROTLI_DECODER_RESULT_SUCCESS;
}

// The path must match exactly, and the first matching entry decides. A compressed entry that does
// not decode gives none, just like a missing one.
std::optional<std::string> EmbeddedAssets::load(std::string_view path) const {
    for (const auto & a : table_) {
        if (a.path != path) continue;
        if (!a.brotli) return std::string(reinterpret_cast<const char *>(a.data), a.size);
        std::string out;
        if (!brotli_decompress({a.data, a.size}, out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

FolderAssets::FolderAssets(std::filesystem::path root) : root_(std::move(root)) {}

std::optional<std::string> FolderAssets::load(std::string_view path) const {
    // asset_path_from_url already refused dot segments; this also guards direct callers and links.
    std::error_code ec;
    const auto base = std::filesystem::weakly_canonical(root_, ec);
    if (ec) return std::nullopt;
    // Drops the leading "/": joining base with the absolute path "/index.html" would discard base
    // and look in the file system's root.
    auto rel = std::filesystem::path(path).relative_path();
    const auto file = std::filesystem::weakly_canonical(base / rel, ec);
    if (ec) return std::nullopt;
    // Compares whole path components after links are resolved. With base /srv/app, the file
    // /srv/app2/x differs at the second component, where a plain text prefix would match.
    auto [b, f] = std::mismatch(base.begin(), base.end(), file.begin(), file.end());
    if (b != base.end() || !std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string_view mime_type(std::string_view path) {
    struct Row {
        std::string_view ext, type;
    };
    static constexpr std::array kTypes = {
        Row{".html", "text/html; charset=utf-8"},
        Row{".htm", "text/html; charset=utf-8"},
        Row{".js", "text/javascript; charset=utf-8"},
        Row{".mjs", "text/javascript; charset=utf-8"},
        Row{".css", "text/css; charset=utf-8"},
        Row{".json", "application/json"},
        Row{".map", "application/json"},
        Row{".svg", "image/svg+xml"},
        Row{".png", "image/png"},
        Row{".jpg", "image/jpeg"},
        Row{".jpeg", "image/jpeg"},
        Row{".gif", "image/gif"},
        Row{".webp", "image/webp"},
        Row{".ico", "image/x-icon"},
        Row{".woff2", "font/woff2"},
        Row{".woff", "font/woff"},
        Row{".ttf", "font/ttf"},
        Row{".otf", "font/otf"},
        Row{".wasm", "application/wasm"},
        Row{".txt", "text/plain; charset=utf-8"},
        Row{".md", "text/markdown; charset=utf-8"},
    };
    // The comparison respects case. Each extension includes its dot, so "a.mjs" does not match
    // ".js" and the row order does not matter.
    for (const auto & r : kTypes)
        if (path.size() >= r.ext.size() && path.substr(path.size() - r.ext.size()) == r.ext) return r.type;
    return "application/octet-stream";
}

std::optional<std::string> asset_path_from_url(std::string_view url) {
    if (!url.starts_with(kPrefix)) return std::nullopt;
    auto rest = url.substr(kPrefix.size());
    if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;  // other host
    // Query and fragment are cut before decoding, so an escaped "%3F" stays part of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must be present: "%41" gives 4 * 16 + 1 = 65, "A", while "%4" at the end is
        // refused.
        if (i + 2 >= rest.size() || hex(rest[i + 1]) < 0 || hex(rest[i + 2]) < 0) return std::nullopt;
        path += static_cast<char>(hex(rest[i + 1]) * 16 + hex(rest[i + 2]));
        i += 2;
    }
    if (path.empty()) path = "/";
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
    // Runs on the decoded path, so "%2e%2e" is caught as "..". The path starts with "/", hence the
    // start at 1: "/a/.." yields "a", then "..".
    for (std::size_t start = 1; start <= path.size();) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        auto seg = std::string_view(path).substr(start, end - start);
        if (seg == "." || seg == "..") return std::nullopt;
        start = end + 1;
    }
    if (path.back() == '/') path += "index.html";
    return path;
}

std::string app_url(std::string_view page) {
    while (page.starts_with('/')) page.remove_prefix(1);
    return std::string(kPrefix) + "/" + std::string(page);
}

}  // namespace quorvel::platform::shell

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <filesystem>
#include <fstream>

#include "platform/shell/assets.h"
#include "test_scratch.h"

using namespace quorvel::platform::shell;
namespace fs = std::filesystem;

// Declared outside the unnamed namespace on purpose: inside it these would be different functions
// with internal linkage, and the link would not find the generated definitions.
std::span<const EmbeddedAsset> test_web_assets();  // packed by the build from fixtures/web
std::span<const ScriptHash> test_web_assets_script_hashes();

namespace {

TEST(Assets, BuildPacksAFolderIntoTheTable) {
    auto table = test_web_assets();
    // The size is asserted first because table[0] is read next; that entry also pins the order,
    // with the script ahead of index.html.
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table[0].path, "/assets/main-AbCd1234.js");
    EXPECT_TRUE(table[0].brotli);
    EmbeddedAssets assets(table);
    EXPECT_EQ(assets.load("/index.html"), "<!doctype html><p>packed</p>\n");
    EXPECT_EQ(assets.load("/assets/main-AbCd1234.js"), "export const answer = 42;\n");
    // Every file of the folder, byte for byte, and nothing else; a path outside the set is absent.
    const fs::path root = fs::path(QUORVEL_SOURCE_DIR) / "tests/platform_shell/fixtures/web";
    // The count closes the check from the other side: each file on disk is found in the table, and
    // equal numbers leave no room for an extra entry.
    std::size_t files = 0;
    for (const auto & e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        ++files;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // The table's keys start with a slash and use forward slashes, so
        // root/assets/main-AbCd1234.js is looked up as "/assets/main-AbCd1234.js".
        EXPECT_EQ(assets.load("/" + fs::relative(e.path(), root).generic_string()), bytes) << e.path();
    }
    EXPECT_EQ(files, table.size());
    EXPECT_EQ(assets.load("/missing.js"), std::nullopt);
    // The hash is of the module as served (decompressed), in the form a script-src source takes.
    auto hashes = test_web_assets_script_hashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0].path, "/assets/main-AbCd1234.js");
    EXPECT_EQ(hashes[0].hash, "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='");
    // 53 is two quotes, the 7 characters of "sha256-" and the 44 base64 characters of a 32-byte
    // digest.
    EXPECT_EQ(hashes[0].hash.size(), 53u);
}

// Dot segments are refused, not resolved, and their percent-encoded form counts the same: "%2e%2e"
// is treated as "..". The host must match as a whole, so a longer name that begins with localhost
// fails. The query and fragment are dropped, and a path that is empty or ends in a slash gets
// index.html.
TEST(Assets, UrlsMapToCleanAssetPaths) {
    struct Case {
        const char * url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"app://localhost/index.html", "/index.html"},
        {"app://localhost/", "/index.html"},
        {"app://localhost", "/index.html"},
        {"app://localhost/assets/main-SFeK6RTs.js?v=1#x", "/assets/main-SFeK6RTs.js"},
        {"app://localhost/a%20b/%E4%BD%A0.png", "/a b/你.png"},
        {"app://localhost/sub/", "/sub/index.html"},
        {"app://localhost/../etc/passwd", std::nullopt},
        {"app://localhost/assets/%2e%2e/%2e%2e/secret", std::nullopt},
        {"app://localhost/a/./b", std::nullopt},
        {"app://localhost/a%00b", std::nullopt},
        {"app://localhost/bad%zz", std::nullopt},
        {"app://localhost.evil.com/index.html", std::nullopt},
        {"https://localhost/index.html", std::nullopt},
    };
    for (const auto & c : cases) EXPECT_EQ(asset_path_from_url(c.url), c.path) << c.url;
    EXPECT_EQ(app_url("index.html"), "app://localhost/index.html");
    EXPECT_EQ(app_url("/floating.html"), "app://localhost/floating.html");
}

TEST(Assets, MimeTypesFollowTheFileKind) {
    EXPECT_EQ(mime_type("/index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(mime_type("/assets/main-x.js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(mime_type("/assets/main.css"), "text/css; charset=utf-8");
    EXPECT_EQ(mime_type("/assets/fa-solid-900.woff2"), "font/woff2");
    EXPECT_EQ(mime_type("/assets/app-icon.png"), "image/png");
    EXPECT_EQ(mime_type("/logo.svg"), "image/svg+xml");
    // A name without an extension falls back to the general binary type.
    EXPECT_EQ(mime_type("/blob"), "application/octet-stream");
}

TEST(Assets, EmbeddedEntriesRawAndBrotli) {
    const std::string text(5000, 'q');
    std::vector<unsigned char> packed(BrotliEncoderMaxCompressedSize(text.size()));
    // The encoder takes the buffer's capacity in packed_size and leaves the real length there. The
    // table must use that length, since the vector stays at its upper-bound size.
    std::size_t packed_size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t *>(text.data()), &packed_size, packed.data()));
    static const unsigned char raw[] = {'<', 'p', '>'};
    static const unsigned char broken[] = {1, 2, 3, 4};
    const EmbeddedAsset table[] = {
        {"/raw.html", raw, sizeof raw, false},
        {"/packed.js", packed.data(), packed_size, true},
        {"/broken.js", broken, sizeof broken, true},
    };
    EmbeddedAssets assets(table);
    EXPECT_EQ(assets.load("/raw.html"), "<p>");
    EXPECT_EQ(assets.load("/packed.js"), text);
    EXPECT_EQ(assets.load("/broken.js"), std::nullopt);  // a damaged entry is not served half-decoded
    EXPECT_EQ(assets.load("/missing.js"), std::nullopt);
}

TEST(Assets, FolderServesOnlyBelowItsRoot) {
    const fs::path base = quorvel::test::scratch_dir("assets-folder");
    fs::create_directories(base / "root" / "assets");
    std::ofstream(base / "root" / "index.html") << "hello";
    std::ofstream(base / "root" / "assets" / "a.js") << "js";
    std::ofstream(base / "secret.txt") << "secret";
    // The link's own path lies below the root and only its target lies outside, so a check of the
    // path's text alone would serve the secret.
    fs::create_symlink(base / "secret.txt", base / "root" / "link.txt");
    FolderAssets assets(base / "root");
    EXPECT_EQ(assets.load("/index.html"), "hello");
    EXPECT_EQ(assets.load("/assets/a.js"), "js");
    EXPECT_EQ(assets.load("/../secret.txt"), std::nullopt);
    EXPECT_EQ(assets.load("/link.txt"), std::nullopt);
    // A directory is no asset, even though it exists below the root.
    EXPECT_EQ(assets.load("/assets"), std::nullopt);
}

}  // namespace

// The declared configuration compiled into the program: identity, the declared widget window, the
// web content's settings, the updater's settings, versions and the default window icon.
#include <gtest/gtest.h>

#include "platform/shell/assets.h"
#include "shell_context/context.h"

namespace quorvel::shell_context {
namespace {

// Checks what declared_context() returns against literal values, so a change to the declared
// configuration has to be repeated here on purpose. Three of the tests build their own context and
// look at its identity and settings, its single window or its icon; the window is also passed
// through window_options() to check the options derived from it. The remaining test needs no
// context and exercises parse_semver() and version_newer() on a table. The tests share no state
// and can run in any order.
TEST(Configuration, IdentityAndSettingsAreTheDeclaredOnes) {
    const auto ctx = declared_context();
    const auto & c = ctx.config;
    EXPECT_EQ(c.product_name, "Quorvel");
    EXPECT_EQ(c.identifier, "Quorvel");  // a plain name: it names the data and log directories
    EXPECT_EQ(c.version, "1.6.2");
    EXPECT_EQ(ctx.package.name, "Quorvel");
    // Compared with the configuration's own version, not a second literal, so the two cannot drift
    // apart.
    EXPECT_EQ(ctx.package.version, c.version);
    EXPECT_EQ(ctx.package.authors, "you");
    EXPECT_EQ(c.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.frontend_dist, "../dist");
    EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_EQ(c.macos_minimum_system_version, "10.15");
    EXPECT_EQ(c.macos_entitlements.size(), 2u);
    EXPECT_FALSE(c.with_global_script);
    EXPECT_FALSE(c.enable_gtk_app_id);
    // The policy the shell serves every page with.
    EXPECT_EQ(c.csp, std::optional<std::string>(quorvel::platform::shell::kAppContentSecurityPolicy));
    EXPECT_FALSE(c.asset_protocol_enabled);
    EXPECT_EQ(c.ipc_pattern, "direct");
    EXPECT_TRUE(c.capabilities.empty());
    // An assertion that ends the test, because the next lines index element 0.
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/update.json"));
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    EXPECT_EQ(c.updater.windows_install_mode, "passive");
    EXPECT_FALSE(c.updater.dangerous_insecure_transport);
}

TEST(Configuration, DeclaresExactlyTheWidgetWindow) {
    const auto c = declared_context().config;
    ASSERT_EQ(c.windows.size(), 1u);
    const auto & d = c.windows[0];
    EXPECT_EQ(d.label, "widget");
    EXPECT_EQ(d.url, "index.html");
    EXPECT_EQ(d.title, "Quorvel");
    EXPECT_TRUE(d.create);
    EXPECT_EQ(d.title_bar_style, "overlay");
    EXPECT_TRUE(d.hidden_title);
    EXPECT_TRUE(d.shadow);
    EXPECT_TRUE(d.drag_drop_enabled);
    const auto o = window_options(d);
    EXPECT_EQ(o.label, "widget");
    // The position is optional; stopping here when it is absent keeps the dereferences below
    // valid. The size limits get the same guard.
    ASSERT_TRUE(o.position);
    EXPECT_EQ(o.position->x, 100);
    EXPECT_EQ(o.position->y, 100);
    EXPECT_EQ(o.size.width, 175);
    EXPECT_EQ(o.size.height, 235);
    ASSERT_TRUE(o.min_size && o.max_size);
    EXPECT_EQ(o.min_size->width, 150);
    EXPECT_EQ(o.min_size->height, 150);
    EXPECT_EQ(o.max_size->width, 300);
    EXPECT_EQ(o.max_size->height, 400);
    EXPECT_FALSE(o.center);
    EXPECT_TRUE(o.resizable);
    EXPECT_FALSE(o.maximizable);
    EXPECT_TRUE(o.decorations);
    EXPECT_TRUE(o.transparent);
    EXPECT_TRUE(o.always_on_top);
    EXPECT_FALSE(o.visible_on_all_workspaces);
    EXPECT_TRUE(o.skip_taskbar);
    EXPECT_FALSE(o.focusable);
    EXPECT_TRUE(o.visible);
}

TEST(Configuration, SemanticVersions) {
    struct Case {
        const char * a;
        const char * b;
        bool newer;
    };
    // Numeric parts compare as numbers, so 1.10.0 beats 1.9.9 and beta.2 is older than beta.10,
    // though text order would say otherwise. A release outranks its own pre-releases, build
    // metadata adds no precedence, and a leading "v" is accepted.
    const Case cases[] = {
        {"1.6.3", "1.6.2", true},   {"1.6.2", "1.6.2", false},        {"1.10.0", "1.9.9", true},
        {"2.0.0", "1.99.99", true}, {"1.6.2", "1.6.2-beta.1", true}, {"1.6.2-beta.2", "1.6.2-beta.10", false},
        {"1.6.2-rc.1", "1.6.2-beta.9", true}, {"v1.7.0", "1.6.2", true}, {"1.6.2+build.5", "1.6.2", false},
        {"1.6.1", "1.6.2", false},
    };
    for (const auto & c : cases) {
        auto a = parse_semver(c.a), b = parse_semver(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        EXPECT_EQ(version_newer(*a, *b), c.newer) << c.a << " > " << c.b;
    }
    // Rejected in turn: empty text, a missing part, a non-numeric part, a leading zero, an empty
    // pre-release, an empty middle part and a plain word.
    for (const char * bad : {"", "1.6", "1.6.x", "01.2.3", "1.2.3-", "1..3", "latest"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Configuration, DefaultWindowIconIsA32PixelRgbaMicrophone) {
    const auto icon = declared_context().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of 4 bytes; it also bounds the indexing below, whose highest index, for pixel
    // (31, 31), is 4095.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Rows run top to bottom and alpha is each pixel's fourth byte: (15, 10) reads (10 * 32 + 15)
    // * 4 + 3 = 1343.
    auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);    // transparent background
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(15, 10), 255);  // the capsule
    EXPECT_EQ(alpha(15, 28), 255);  // the foot
    // Two pixels of column 15, in rows 4 and 20; offsets 1 and 2 from each pointer are green and
    // blue.
    const auto * top = &icon.rgba[(4 * 32 + 15) * 4];
    const auto * low = &icon.rgba[(20 * 32 + 15) * 4];
    EXPECT_GT(top[2], top[1]);  // blue above ...
    EXPECT_GT(low[1], top[1]);  // ... turning cyan below
}

}  // namespace
}  // namespace quorvel::shell_context

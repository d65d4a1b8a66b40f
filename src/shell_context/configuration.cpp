/*
 * Reads the shell's configuration document into typed values and keeps helpers for versions and
 * the window icon beside it. parse_configuration walks the nested sections and fills a
 * ShellConfiguration, whose initial values stand wherever a key is missing; window_options
 * converts one window declaration into the form the platform layer takes. parse_semver and
 * version_newer work as a pair: the first splits a text into three numbers and a pre-release part,
 * the second orders two such results. The icon is computed pixel by pixel and needs no input.
 */
#include "shell_context/configuration.h"

#include <cctype>
#include <cmath>
#include <charconv>

#include <fmt/format.h>

namespace quorvel::shell_context {

using nlohmann::json;

namespace {

// Leaves out untouched when the key is absent or null, so the target's initial value serves as the
// default. A value of the wrong type throws, which parse_configuration turns into its error.
template <class T> void read(const json & doc, const char * key, T & out) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null()) out = it->get<T>();
}
// For an optional target this overload is the more specialised one and is chosen, so the value is
// converted to the inner T.
template <class T> void read(const json & doc, const char * key, std::optional<T> & out) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null()) out = it->get<T>();
}

// A missing section, or one that is not an object, reads as empty, so calls can be nested without
// tests in between. The result is a reference, which is why the empty object is static; otherwise
// the reference would dangle.
const json & section(const json & doc, const char * key) {
    static const json empty = json::object();
    auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? *it : empty;
}

WindowDeclaration parse_window(const json & w) {
    WindowDeclaration d;
    read(w, "label", d.label);
    read(w, "url", d.url);
    read(w, "title", d.title);
    read(w, "create", d.create);
    read(w, "x", d.x);
    read(w, "y", d.y);
    read(w, "width", d.width);
    read(w, "height", d.height);
    read(w, "minWidth", d.min_width);
    read(w, "minHeight", d.min_height);
    read(w, "maxWidth", d.max_width);
    read(w, "maxHeight", d.max_height);
    read(w, "center", d.center);
    read(w, "fullscreen", d.fullscreen);
    read(w, "maximized", d.maximized);
    read(w, "resizable", d.resizable);
    read(w, "maximizable", d.maximizable);
    read(w, "minimizable", d.minimizable);
    read(w, "closable", d.closable);
    read(w, "focus", d.focus);
    read(w, "focusable", d.focusable);
    read(w, "visible", d.visible);
    read(w, "decorations", d.decorations);
    read(w, "transparent", d.transparent);
    read(w, "shadow", d.shadow);
    read(w, "alwaysOnTop", d.always_on_top);
    read(w, "alwaysOnBottom", d.always_on_bottom);
    read(w, "visibleOnAllWorkspaces", d.visible_on_all_workspaces);
    read(w, "skipTaskbar", d.skip_taskbar);
    read(w, "contentProtected", d.content_protected);
    read(w, "titleBarStyle", d.title_bar_style);
    read(w, "hiddenTitle", d.hidden_title);
    read(w, "acceptFirstMouse", d.accept_first_mouse);
    read(w, "dragDropEnabled", d.drag_drop_enabled);
    read(w, "zoomHotkeysEnabled", d.zoom_hotkeys_enabled);
    read(w, "browserExtensionsEnabled", d.browser_extensions_enabled);
    read(w, "useHttpsScheme", d.use_https_scheme);
    read(w, "javascriptDisabled", d.javascript_disabled);
    read(w, "allowLinkPreview", d.allow_link_preview);
    read(w, "incognito", d.incognito);
    return d;
}

// Empty text is not a number, which is what makes "1..3" fail in parse_semver.
bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // A leading zero is not a version number ("01").
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    // A value too large for 64 bits sets ec and is refused, not wrapped; 18446744073709551616 is
    // the first such number.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

platform::shell::WindowOptions window_options(const WindowDeclaration & d) {
    platform::shell::WindowOptions o;
    o.label = d.label;
    o.url = d.url;
    o.title = d.title;
    o.size = {d.width, d.height};
    // Position and size limits need both halves: an x without a y is dropped, and so is a minimum
    // width without a minimum height.
    if (d.x && d.y) o.position = platform::shell::Position{*d.x, *d.y};
    if (d.min_width && d.min_height) o.min_size = platform::shell::Size{*d.min_width, *d.min_height};
    if (d.max_width && d.max_height) o.max_size = platform::shell::Size{*d.max_width, *d.max_height};
    o.center = d.center;
    o.resizable = d.resizable;
    o.maximizable = d.maximizable;
    o.decorations = d.decorations;
    o.transparent = d.transparent;
    o.always_on_top = d.always_on_top;
    o.visible_on_all_workspaces = d.visible_on_all_workspaces;
    o.skip_taskbar = d.skip_taskbar;
    o.focusable = d.focusable;
    o.focus = d.focus;
    o.visible = d.visible;
    return o;
}

std::expected<ShellConfiguration, std::string> parse_configuration(const json & doc) {
    try {
        ShellConfiguration c;
        c.product_name = doc.at("productName").get<std::string>();
        c.identifier = doc.at("identifier").get<std::string>();
        c.version = doc.at("version").get<std::string>();
        // The version is checked here but stored as written, so a leading v stays in c.version.
        if (!parse_semver(c.version)) return std::unexpected(fmt::format("version `{}` is not a semantic version", c.version));
        const auto & build = section(doc, "build");
        read(build, "devUrl", c.dev_url);
        read(build, "frontendDist", c.frontend_dist);
        const auto & bundle = section(doc, "bundle");
        read(bundle, "icon", c.icons);
        const auto & mac = section(bundle, "macOS");
        read(mac, "minimumSystemVersion", c.macos_minimum_system_version);
        read(mac, "hardenedRuntime", c.macos_hardened_runtime);
        // Only entitlements set to true are listed; false and values that are not booleans are
        // passed over without an error.
        for (const auto & [k, v] : section(mac, "entitlements").items())
            if (v.is_boolean() && v.get<bool>()) c.macos_entitlements.push_back(k);
        const auto & app = section(doc, "app");
        if (auto it = app.find("windows"); it != app.end())
            for (const auto & w : *it) c.windows.push_back(parse_window(w));
        read(app, "macOSPrivateApi", c.macos_private_api);
        read(app, "withGlobalScript", c.with_global_script);
        read(app, "enableGtkAppId", c.enable_gtk_app_id);
        const auto & security = section(app, "security");
        read(security, "csp", c.csp);
        read(security, "devCsp", c.dev_csp);
        read(security, "freezePrototype", c.freeze_prototype);
        read(section(security, "assetProtocol"), "enable", c.asset_protocol_enabled);
        read(security, "pattern", c.ipc_pattern);
        read(security, "capabilities", c.capabilities);
        const auto & updater = section(section(doc, "plugins"), "updater");
        read(updater, "endpoints", c.updater.endpoints);
        read(updater, "pubkey", c.updater.pubkey);
        read(section(updater, "windows"), "installMode", c.updater.windows_install_mode);
        read(updater, "dangerousInsecureTransportProtocol", c.updater.dangerous_insecure_transport);
        return c;
    } catch (const json::exception & e) {
        return std::unexpected(fmt::format("configuration: {}", e.what()));
    }
}

std::optional<SemVer> parse_semver(std::string_view text) {
    if (text.starts_with('v')) text.remove_prefix(1);
    // Build metadata goes first, so that a hyphen inside it is not taken for the start of a
    // pre-release: v1.2.3-beta.1+x-7 becomes 1.2.3-beta.1, then 1.2.3 with pre = beta.1.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    SemVer v;
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(text.substr(dash + 1));
        if (v.pre.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    const auto d1 = text.find('.');
    const auto d2 = d1 == std::string_view::npos ? d1 : text.find('.', d1 + 1);
    if (d2 == std::string_view::npos) return std::nullopt;
    auto a = number(text.substr(0, d1)), b = number(text.substr(d1 + 1, d2 - d1 - 1)), c = number(text.substr(d2 + 1));
    if (!a || !b || !c) return std::nullopt;
    v.major = *a, v.minor = *b, v.patch = *c;
    return v;
}

// A strict order: equal versions give false in both directions. The pre-release part counts only
// when all three numbers agree.
bool version_newer(const SemVer & a, const SemVer & b) {
    if (a.major != b.major) return a.major > b.major;
    if (a.minor != b.minor) return a.minor > b.minor;
    if (a.patch != b.patch) return a.patch > b.patch;
    // A release is newer than its own pre-releases: 1.2.0 beats 1.2.0-rc.1. Two releases with
    // equal numbers give false.
    if (a.pre.empty() || b.pre.empty()) return a.pre.empty() && !b.pre.empty();
    // Pre-releases: dot-separated identifiers, numeric ones compared as numbers and below text.
    std::string_view x = a.pre, y = b.pre;
    while (!x.empty() && !y.empty()) {
        auto px = x.find('.'), py = y.find('.');
        auto ix = x.substr(0, px), iy = y.substr(0, py);
        if (ix != iy) {
            const bool nx = is_digits(ix), ny = is_digits(iy);
            // Numbers are compared by length first and then as text, so 10 beats 9 and a long run
            // of digits cannot overflow an integer.
            if (nx && ny) return ix.size() != iy.size() ? ix.size() > iy.size() : ix > iy;
            // Exactly one side is numeric here, and a is newer when that side is b: 1.0.0-beta
            // beats 1.0.0-2.
            if (nx != ny) return ny;
            return ix > iy;
        }
        x = px == std::string_view::npos ? std::string_view{} : x.substr(px + 1);
        y = py == std::string_view::npos ? std::string_view{} : y.substr(py + 1);
    }
    // All shared identifiers were equal, so the longer list is newer: beta.1 beats beta, while two
    // equal lists give false.
    return !x.empty();
}

platform::shell::RgbaImage default_window_icon() {
    constexpr std::uint32_t n = 32;
    // Zero bytes make each pixel transparent, so the pixels that put does not touch stay
    // see-through.
    platform::shell::RgbaImage img{n, n, std::vector<std::uint8_t>(n * n * 4, 0)};
    auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
        if (x < 0 || y < 0 || x >= static_cast<int>(n) || y >= static_cast<int>(n)) return;
        // Rows lie one after another with four bytes per pixel: x = 15, y = 25 starts at byte (25
        // * 32 + 15) * 4 = 3260.
        auto * p = &img.rgba[(static_cast<std::size_t>(y) * n + x) * 4];
        p[0] = r, p[1] = g, p[2] = b, p[3] = 0xff;
    };
    for (int y = 0; y < static_cast<int>(n); ++y)
        for (int x = 0; x < static_cast<int>(n); ++x) {
            // Capsule: a 12 x 18 rounded bar, blue shading to cyan from top to bottom.
            const double cx = 15.5, top = 9.0, bottom = 15.0, r = 6.0;
            // The distance is measured to the segment from row 9 to row 15, which rounds both
            // ends. The centre 15.5 lies between columns 15 and 16, so the shape is symmetric in
            // the 32 columns.
            const double dy = y < top ? top - y : (y > bottom ? y - bottom : 0.0);
            if (std::hypot(x - cx, dy) <= r) {
                // The capsule covers rows 4 to 20, so t stays between 0 and 1 and each channel
                // between its two end values. Row 12 gives t = 0.5 and the colour (40, 153, 228).
                const double t = (y - 3.0) / 18.0;
                put(x, y, static_cast<std::uint8_t>(0x2f + t * (0x22 - 0x2f)), static_cast<std::uint8_t>(0x6f + t * (0xc4 - 0x6f)),
                    static_cast<std::uint8_t>(0xe0 + t * (0xe8 - 0xe0)));
                continue;
            }
            // The cradle: a U of radius 9 around the capsule's lower end, 2 pixels thick.
            const double d = std::hypot(x - cx, y - 15.0);
            // In row 15 this paints columns 6, 7, 24 and 25, which leaves two empty columns on
            // either side of the capsule.
            if (y >= 15 && d >= 8.0 && d <= 10.0) put(x, y, 0x2f, 0x6f, 0xe0);
        }
    // The cradle's lowest painted row is 24, so the stem starts at 25 and meets the foot at 28
    // without a gap.
    for (int y = 25; y <= 27; ++y) put(15, y, 0x2f, 0x6f, 0xe0), put(16, y, 0x2f, 0x6f, 0xe0);  // stem
    for (int x = 10; x <= 21; ++x) put(x, 28, 0x2f, 0x6f, 0xe0), put(x, 29, 0x2f, 0x6f, 0xe0);  // foot
    return img;
}

}  // namespace quorvel::shell_context

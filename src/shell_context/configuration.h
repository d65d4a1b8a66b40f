#pragma once
// The application's declared shell configuration (shell/quorvel.conf.json): identity, the window
// the shell creates by itself, the web content's security settings, packaging facts and the
// updater plug-in's settings. Read at build time and compiled into the program.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/shell/shell_api.h"

namespace quorvel::shell_context {

struct WindowDeclaration {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    bool create = true;
    std::optional<double> x, y;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    bool center = false, fullscreen = false, maximized = false;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool focus = true, focusable = true, visible = true, decorations = true;
    bool transparent = false, shadow = true, always_on_top = false, always_on_bottom = false;
    bool visible_on_all_workspaces = false, skip_taskbar = false, content_protected = false;
    std::string title_bar_style = "visible";
    bool hidden_title = false, accept_first_mouse = false, drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false, browser_extensions_enabled = false, use_https_scheme = false;
    bool javascript_disabled = false, allow_link_preview = true, incognito = false;
};

// How this shell builds a declared window.
platform::shell::WindowOptions window_options(const WindowDeclaration & d);

struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;  // Base64 of a minisign public-key file
    std::string windows_install_mode = "passive";
    bool dangerous_insecure_transport = false;
};

struct ShellConfiguration {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string dev_url;
    std::string frontend_dist;
    std::vector<std::string> icons;
    std::string macos_minimum_system_version;
    bool macos_hardened_runtime = false;
    std::vector<std::string> macos_entitlements;
    std::vector<WindowDeclaration> windows;
    bool macos_private_api = false;
    bool with_global_script = false;
    bool enable_gtk_app_id = false;
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    bool asset_protocol_enabled = false;
    std::string ipc_pattern = "direct";
    std::vector<std::string> capabilities;  // empty: every capability of the build
    UpdaterSettings updater;
};

std::expected<ShellConfiguration, std::string> parse_configuration(const nlohmann::json & doc);

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;  // pre-release, empty for a release
    bool operator==(const SemVer &) const = default;
};
// "1.6.2", "v2.0.0-beta.1", "1.6.2+build"; none for anything else.
std::optional<SemVer> parse_semver(std::string_view text);
bool version_newer(const SemVer & a, const SemVer & b);  // a > b, pre-releases below their release

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// The default window icon: 32 x 32 8-bit RGBA, a blue and cyan capsule microphone on a stand on a
// transparent background. The tray shows it.
platform::shell::RgbaImage default_window_icon();

}  // namespace quorvel::shell_context

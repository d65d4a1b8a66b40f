#pragma once
// Clicks an item of the app's tray menu the way a tray host does: over D-Bus, on the menu the
// indicator exports (needs the session bus of x_session.h and gdbus).
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "x_session.h"

namespace quorvel::test {

namespace tray_detail {
// x_session.h's runner (its three arguments keep run_program.h's apart where both are seen).
inline RunResult run(const std::vector<std::string> & argv) { return run_program(argv, std::string(), true); }
}  // namespace tray_detail

// The tray menu's owner on the session bus and the id of the first item labelled with one of
// `labels` (the menu follows the interface language).
inline std::optional<std::pair<std::string, std::string>> find_tray_item(const std::vector<std::string> & labels) {
    const std::string path = "/org/ayatana/NotificationItem/Quorvel/Menu";
    auto names = tray_detail::run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
    const std::regex unique(R"(':1\.[0-9]+')");
    for (std::sregex_iterator it(names.out.begin(), names.out.end(), unique), end; it != end; ++it) {
        const auto name = it->str().substr(1, it->str().size() - 2);
        // A name that never answers (another program's) costs seconds, not gdbus's default 25.
        auto layout = tray_detail::run({"gdbus", "call", "--session", "--timeout", "3", "--dest", name, "--object-path",
                                        path, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[\"label\"]"});
        if (layout.code != 0) continue;
        for (const auto & label : labels) {
            std::smatch m;
            if (std::regex_search(layout.out, m, std::regex(R"(\(([0-9]+), \{'label': <')" + label + "'>\\}")))
                return std::make_pair(name, m[1].str());
        }
    }
    return std::nullopt;
}

// True when the click was delivered.
inline bool click_tray_item(const std::pair<std::string, std::string> & item) {
    return tray_detail::run({"gdbus", "call", "--session", "--dest", item.first, "--object-path",
                        "/org/ayatana/NotificationItem/Quorvel/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
                        item.second, "clicked", "<int32 0>", "0"})
               .code == 0;
}

}  // namespace quorvel::test

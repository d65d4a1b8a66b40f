#pragma once
// The real quorvel program on a private X desktop (Xvfb, D-Bus, openbox: no tray host) with a
// fresh home: starting it with the built front end and a probe script beside its pages, talking to
// the probe through the clipboard, and looking at its windows and its tray menu from outside.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../platform_shell/x_session.h"
#include "eventually.h"
#include "test_scratch.h"

extern char ** environ;

namespace quorvel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The settings window's title on these desktops (no Chinese locale: the pages speak English).
inline const std::string kSettingsTitle = "^Quorvel Settings$";

inline std::string slurp(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool window_visible(const std::string & title_regex) {
    return run_program({"xdotool", "search", "--onlyvisible", "--name", title_regex}).code == 0;
}

// The X id of the first window titled by `title_regex`, visible or not; empty when there is none.
inline std::string window_id(const std::string & title_regex, bool visible_only = true) {
    std::vector<std::string> argv{"xdotool", "search"};
    if (visible_only) argv.push_back("--onlyvisible");
    argv.insert(argv.end(), {"--name", title_regex});
    const auto ids = run_program(argv).out;
    return ids.substr(0, ids.find('\n'));
}

inline std::string x_property(const std::string & xid, const std::string & name) {
    return run_program({"xprop", "-id", xid, name}).out;
}

// The tray's exported menu (the indicator exports it on the session bus whether or not a tray host
// shows it): its owner and every item's id and label.
struct TrayMenu {
    std::string owner;
    std::vector<std::pair<std::string, std::string>> items;  // id, label
};

inline std::optional<TrayMenu> tray_menu() {
    const std::string path = "/org/ayatana/NotificationItem/Quorvel/Menu";
    auto names = run_program({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
                              "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
    const std::regex unique(R"(':1\.[0-9]+')");
    for (std::sregex_iterator it(names.out.begin(), names.out.end(), unique), end; it != end; ++it) {
        const auto name = it->str().substr(1, it->str().size() - 2);
        // A name that never answers (another program's) costs seconds, not gdbus's default 25.
        auto layout = run_program({"gdbus", "call", "--session", "--timeout", "3", "--dest", name, "--object-path", path,
                                   "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[\"label\"]"});
        if (layout.code != 0) continue;
        TrayMenu menu{name, {}};
        const std::regex item(R"(\(([0-9]+), \{'label': <'([^']*)'>\})");
        for (std::sregex_iterator m(layout.out.begin(), layout.out.end(), item), e; m != e; ++m)
            if ((*m)[1].str() != "0") menu.items.emplace_back((*m)[1].str(), (*m)[2].str());  // 0: the menu itself
        if (!menu.items.empty()) return menu;
    }
    return std::nullopt;
}

class DesktopApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(session_.ok()) << session_.error();
        root_ = scratch_dir("app");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "run");
        fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        setenv("HOME", (root_ / "home").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
        setenv("PULSE_SERVER", ("unix:" + (root_ / "no-sound-server").string()).c_str(), 1);
        // The widget's silent update check stays on this machine (nothing listens there).
        setenv("QUORVEL_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
        for (const char * v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
        data_ = root_ / "home/.local/share/Quorvel";
    }
    void TearDown() override {
        stop();
        for (const char * v : {"QUORVEL_DEV_UI_DIR", "QUORVEL_MODEL_HUB", "GDK_DPI_SCALE"}) unsetenv(v);
    }

    void start() {
        const auto out = root_ / "quorvel.out";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        char * argv[] = {const_cast<char *>(QUORVEL_APP_BIN), nullptr};
        ASSERT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string log() const { return slurp(data_ / "logs/Quorvel.log"); }
    std::string output() const { return slurp(root_ / "quorvel.out"); }

    // Serves a copy of the built front end (ui/dist) in development mode, with `probe` loaded
    // beside the pages of index.html (each word of `words` replaced by its value). False when this
    // build has no front end.
    bool serve_front_end_with(const fs::path & probe, const std::vector<std::pair<std::string, std::string>> & words = {}) {
        if (std::string_view(QUORVEL_UI_DIST).empty()) return false;
        const fs::path dist = QUORVEL_UI_DIST;
        EXPECT_TRUE(fs::is_regular_file(dist / "index.html")) << "front end not built: " << dist;
        const auto dev = root_ / "ui-dev";
        fs::remove_all(dev);
        fs::copy(dist, dev, fs::copy_options::recursive);
        auto script = slurp(probe);
        for (const auto & [word, value] : words)
            for (auto at = script.find(word); at != std::string::npos; at = script.find(word, at + value.size()))
                script.replace(at, word.size(), value);
        std::ofstream(dev / "quorvel-probe.js") << script;
        auto index = slurp(dev / "index.html");
        const auto head_end = index.find("</head>");
        EXPECT_NE(head_end, std::string::npos);
        index.insert(head_end, "<script type=\"module\" src=\"/quorvel-probe.js\"></script>\n");
        std::ofstream(dev / "index.html", std::ios::trunc) << index;
        setenv("QUORVEL_DEV_UI_DIR", dev.c_str(), 1);
        return true;
    }

    static std::string clipboard() { return run_program({"xclip", "-selection", "clipboard", "-o"}).out; }
    static void set_clipboard(const std::string & text) {
        run_program({"xclip", "-selection", "clipboard", "-i"}, text, false);
    }

    // The probe's findings once it has put them on the clipboard.
    nlohmann::json probe_report(std::string_view probe, std::chrono::milliseconds limit = 120s) {
        nlohmann::json found;
        const bool seen = eventually([&] {
            found = nlohmann::json::parse(clipboard(), nullptr, false);
            return found.is_object() && found.value("probe", "") == probe;
        }, limit);
        EXPECT_TRUE(seen) << probe << ": " << log();
        return found;
    }
    // Lets the probe step `step` go (the probes wait for "go:<step>" on the clipboard), then waits
    // for its report.
    nlohmann::json step(const std::string & name, std::chrono::milliseconds limit = 120s) {
        set_clipboard("go:" + name);
        return probe_report(name, limit);
    }

    // A screenshot of the window titled `title` once it holds still (two captures alike: the web
    // view repaints a moment after the page changed): mostly light, with text and controls on it.
    bool window_shot(const std::string & title, const std::string & name) {
        const auto shot = fs::path(QUORVEL_TEST_TMP) / name;
        const auto before = root_ / ("previous-" + name);
        auto measure = [&](const char * fx) {
            auto r = run_program({"convert", shot.string(), "-colorspace", "gray", "-format", fx, "info:"});
            return std::strtod(r.out.c_str(), nullptr);
        };
        auto same = [&] {
            auto r = run_program({"convert", shot.string(), before.string(), "-compose", "difference", "-composite",
                                  "-format", "%[fx:maxima]", "info:"});
            return r.code == 0 && std::strtod(r.out.c_str(), nullptr) == 0.0;
        };
        return eventually([&] {
            const auto xid = window_id(title);
            if (xid.empty()) return false;
            if (fs::exists(shot)) fs::rename(shot, before);
            if (run_program({"import", "-window", xid, shot.string()}).code != 0) return false;
            return fs::exists(before) && same() && measure("%[fx:mean]") > 0.7 && measure("%[fx:standard_deviation]") > 0.05;
        });
    }

    // Clicks the tray menu's item labelled `label` the way a tray host does (over D-Bus).
    bool tray_click(const std::string & label) {
        std::optional<std::string> owner, item;
        EXPECT_TRUE(eventually([&] {
            auto menu = tray_menu();
            if (!menu) return false;
            for (const auto & [id, text] : menu->items)
                if (text == label) {
                    owner = menu->owner;
                    item = id;
                }
            return item.has_value();
        })) << "no tray item " << label;
        if (!item) return false;
        return run_program({"gdbus", "call", "--session", "--dest", *owner, "--object-path",
                            "/org/ayatana/NotificationItem/Quorvel/Menu", "--method", "com.canonical.dbusmenu.Event", "--",
                            *item, "clicked", "<int32 0>", "0"})
                   .code == 0;
    }

    XSession session_;
    fs::path root_, data_;
    pid_t pid_ = -1;
};

}  // namespace quorvel::test

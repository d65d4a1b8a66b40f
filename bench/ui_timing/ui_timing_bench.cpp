// How fast the real program's windows appear and switch pages, on a private X desktop: from the
// launch of a fresh install (cold: a new home each run, nothing cached) to the widget's first paint
// as a user sees it (the first content pixels in its X window, read back from the server) beside
// the web view's own first-contentful-paint stamp, split where the time goes (the process and its
// web process until the page is asked for, the page's own loading until its script runs, the view
// until it painted), one command's round trip through the bridge, and the settings window's page
// switches (click to the new page painted; each page's first visit and later ones apart).
// Prints medians and their ratio to the goals: first pixels 1000 ms on a quiet machine, a switch
// 150 ms. `--env=NAME=VALUE` starts the program with that variable (a web view policy to compare,
// WEBKIT_FORCE_COMPOSITING_MODE=1 or WEBKIT_DISABLE_COMPOSITING_MODE=1).
//   ui_timing_bench [--runs=N] [--env=NAME=VALUE]...
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <nlohmann/json.hpp>

#include "x_session.h"

extern char ** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvel::test::run_program;

namespace {

constexpr double kFirstPaintGoalMs = 1000;
constexpr double kSwitchGoalMs = 150;

double now_epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string slurp(const fs::path & p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

double median(std::vector<double> v) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

nlohmann::json wait_report(const std::string & probe, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        auto found = nlohmann::json::parse(run_program({"xclip", "-selection", "clipboard", "-o"}).out, nullptr, false);
        if (found.is_object() && found.value("probe", "") == probe) return found;
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// A front end copy with the probe beside its pages.
fs::path front_end_with_probe(const fs::path & root) {
    const fs::path dist = QUORVEL_UI_DIST;
    const auto dev = root / "ui-dev";
    fs::remove_all(dev);
    fs::copy(dist, dev, fs::copy_options::recursive);
    fs::copy_file(QUORVEL_TIMING_PROBE, dev / "quorvel-probe.js");
    auto index = slurp(dev / "index.html");
    index.insert(index.find("</head>"), "<script type=\"module\" src=\"/quorvel-probe.js\"></script>\n");
    std::ofstream(dev / "index.html", std::ios::trunc) << index;
    return dev;
}

// True once the window shows the page: mostly the light panel, with some dark text on it (before
// its first frame an RGBA window reads back black).
bool shows_content(Display * dpy, Window w) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, w, &a) || a.map_state != IsViewable || a.width < 8 || a.height < 8) return false;
    XImage * img = XGetImage(dpy, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (!img) return false;
    long light = 0, dark = 0;
    for (int y = 0; y < a.height; y += 2)
        for (int x = 0; x < a.width; x += 2) {
            const unsigned long p = XGetPixel(img, x, y);
            const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
            const int lum = (r * 299 + g * 587 + b * 114) / 1000;
            if (lum > 200) ++light;
            else if (lum < 140) ++dark;
        }
    XDestroyImage(img);
    const long total = static_cast<long>((a.width + 1) / 2) * ((a.height + 1) / 2);
    return light * 2 >= total && dark * 500 >= total;
}

// Milliseconds from the launch until the widget's window first shows content, read back from the
// X server every few milliseconds; none when it never does within the limit.
std::optional<double> first_content_pixels(double launched_ms, std::chrono::seconds limit) {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::nullopt;
    // A window that goes away while it is read is no reason to end the bench.
    XSetErrorHandler(+[](Display *, XErrorEvent *) { return 0; });
    std::optional<double> found;
    std::vector<Window> widget;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!found && std::chrono::steady_clock::now() < end) {
        if (widget.empty()) {
            std::istringstream ids(run_program({"xdotool", "search", "--onlyvisible", "--name", "^Quorvel$"}).out);
            for (std::string id; std::getline(ids, id);)
                if (!id.empty()) widget.push_back(std::stoul(id));
        }
        for (auto w : widget)
            if (shows_content(dpy, w)) found = now_epoch_ms() - launched_ms;
        if (!found) std::this_thread::sleep_for(widget.empty() ? 5ms : 3ms);
    }
    XCloseDisplay(dpy);
    return found;
}

struct Run {
    pid_t pid = -1;
    double launched_ms = 0;
};

Run launch(const fs::path & home) {
    setenv("HOME", home.c_str(), 1);
    Run r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (home / "quorvel.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    char * argv[] = {const_cast<char *>(QUORVEL_APP_BIN), nullptr};
    r.launched_ms = now_epoch_ms();
    if (posix_spawn(&r.pid, argv[0], &fa, nullptr, argv, environ) != 0) r.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return r;
}

void stop(Run & r) {
    if (r.pid <= 0) return;
    kill(r.pid, SIGTERM);
    for (int i = 0; i < 100 && waitpid(r.pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(20ms);
    kill(r.pid, SIGKILL);
    waitpid(r.pid, nullptr, 0);
    r.pid = -1;
}

}  // namespace

int main(int argc, char ** argv) {
    int runs = 5;
    std::vector<std::string> extra_env;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.starts_with("--runs=")) runs = std::max(1, std::atoi(argv[i] + 7));
        else if (a.starts_with("--env=") && a.find('=', 6) != std::string::npos) extra_env.push_back(a.substr(6));
    }
    if (std::string_view(QUORVEL_UI_DIST).empty() || !fs::exists(fs::path(QUORVEL_UI_DIST) / "index.html")) {
        std::fprintf(stderr, "the front end is not built (ui/dist)\n");
        return 1;
    }
    quorvel::test::XSession session;
    if (!session.ok()) {
        std::fprintf(stderr, "no X session: %s\n", session.error().c_str());
        return 1;
    }
    const fs::path root = fs::path(QUORVEL_TEST_TMP) / ("ui-timing-" + std::to_string(getpid()));
    fs::create_directories(root / "run");
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + (root / "no-sound-server").string()).c_str(), 1);
    setenv("QUORVEL_UPDATE_ENDPOINT", "https://127.0.0.1:9/update.json", 1);
    setenv("QUORVEL_MODEL_HUB", "http://127.0.0.1:9", 1);
    setenv("QUORVEL_DEV_UI_DIR", front_end_with_probe(root).c_str(), 1);
    for (const char * v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
    for (const auto & e : extra_env) setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);

    std::vector<double> window_built, to_page, page_to_script, script_to_paint, view_painted, first_paint, invoke, fcp;
    std::vector<double> pixels, switches, first_visits, later_visits;
    for (int i = 0; i < runs; ++i) {
        const auto home = root / ("home-" + std::to_string(i));
        fs::create_directories(home / ".local/share/Quorvel");
        // A settled install (no tour) with no model: the start-up neither downloads nor loads.
        std::ofstream(home / ".local/share/Quorvel/ui_settings.json") << "{}";
        auto run = launch(home);
        // The widget's X window appears when the shell has built it (before its page loads).
        double mapped = NAN;
        for (int k = 0; k < 3000; ++k) {
            if (run_program({"xdotool", "search", "--name", "^Quorvel$"}).code == 0) {
                mapped = now_epoch_ms() - run.launched_ms;
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        window_built.push_back(mapped);
        if (auto seen = first_content_pixels(run.launched_ms, 60s)) pixels.push_back(*seen);
        else std::fprintf(stderr, "run %d: the widget's window never showed its page\n", i);
        auto w = wait_report("timing-widget", 60s);
        if (w.is_null()) {
            std::fprintf(stderr, "run %d: the widget reported nothing\n%s\n", i, slurp(home / "quorvel.out").c_str());
            stop(run);
            return 1;
        }
        const double origin = w["origin"].get<double>();
        to_page.push_back(origin - run.launched_ms);
        page_to_script.push_back(w["scriptStart"].get<double>());
        script_to_paint.push_back(w["painted"].get<double>() - w["scriptStart"].get<double>());
        view_painted.push_back(origin + w["painted"].get<double>() - run.launched_ms);
        invoke.push_back(w["invokeMs"].get<double>());
        // The web view's own record of its first paint of the page's content.
        if (w["firstContentfulPaint"].is_number()) {
            fcp.push_back(w["firstContentfulPaint"].get<double>());
            first_paint.push_back(origin + w["firstContentfulPaint"].get<double>() - run.launched_ms);
        }
        if (i == 0) {
            // The settings window of the same run, by a second launch; its switches after it settled.
            run_program({QUORVEL_APP_BIN});
            auto s = wait_report("timing-settings", 120s);
            if (s.is_object()) {
                std::vector<std::string> visited;
                for (const auto & sw : s["switches"]) {
                    const auto id = sw["id"].get<std::string>();
                    const bool first = std::find(visited.begin(), visited.end(), id) == visited.end();
                    if (first) visited.push_back(id);
                    (first ? first_visits : later_visits).push_back(sw["ms"].get<double>());
                    switches.push_back(sw["ms"].get<double>());
                }
            }
        }
        stop(run);
    }
    double load[3] = {0, 0, 0};
    if (std::FILE * f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = NAN;
        std::fclose(f);
    }
    std::printf("ui timing over %d cold launches (median), load average %.1f on %u cores%s:\n", runs, load[0],
                std::thread::hardware_concurrency(), extra_env.empty() ? "" : ", with the variables given");
    for (const auto & e : extra_env) std::printf("  %s\n", e.c_str());
    std::printf("  launch -> widget window built (process start, shell)    %8.1f ms\n", median(window_built));
    std::printf("  launch -> page asked for (the above, web process)       %8.1f ms\n", median(to_page));
    std::printf("  page asked for -> page script runs (load, parse)        %8.1f ms\n", median(page_to_script));
    std::printf("  script -> view in the document, two frames later        %8.1f ms\n", median(script_to_paint));
    if (!fcp.empty()) std::printf("  page asked for -> first contentful paint                %8.1f ms\n", median(fcp));
    std::printf("  one command through the bridge                          %8.1f ms\n", median(invoke));
    std::printf("  launch -> view in the document, two frames later        %8.1f ms\n", median(view_painted));
    if (!first_paint.empty())
        std::printf("  launch -> first contentful paint (the web view's stamp)  %8.1f ms\n", median(first_paint));
    if (!pixels.empty())
        std::printf("  launch -> first content pixels in the window (by X)     %8.1f ms   ratio to the 1000 ms goal %.2f (max %.1f ms, %zu runs)\n",
                    median(pixels), median(pixels) / kFirstPaintGoalMs, *std::max_element(pixels.begin(), pixels.end()),
                    pixels.size());
    if (!pixels.empty() && !first_paint.empty())
        std::printf("  pixels - stamp                                          %8.1f ms\n", median(pixels) - median(first_paint));
    if (!switches.empty())
        std::printf("  settings page switch, click -> painted (%zu switches)   %8.1f ms   ratio to the 150 ms goal %.2f (max %.1f ms)\n",
                    switches.size(), median(switches), median(switches) / kSwitchGoalMs,
                    *std::max_element(switches.begin(), switches.end()));
    if (!first_visits.empty())
        std::printf("  first visit of each page (%zu pages)                    %8.1f ms   ratio to the 150 ms goal %.2f (max %.1f ms)\n",
                    first_visits.size(), median(first_visits), median(first_visits) / kSwitchGoalMs,
                    *std::max_element(first_visits.begin(), first_visits.end()));
    if (!later_visits.empty())
        std::printf("  later visits                                            %8.1f ms\n", median(later_visits));
    fs::remove_all(root);
    return 0;
}

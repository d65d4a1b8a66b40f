// Latency of the desktop stages around a dictation, on a private X server: a hotkey's key release
// to the monitor's action, and a finished text to the first synthetic key event the X server sees
// (typed, and pasted through the clipboard). The engine is not part of these stages; together they
// should stay far below the 50 ms budget of everything but the engine.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include "hotkey/input_monitor.h"
#include "platform/input/input_tap.h"
#include "platform/input/synthetic_keyboard.h"
#include "platform/shell/gtk/gtk_shell.h"
#include "text_output/text_output.h"
#include "x_session.h"

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set just before a text is sent and cleared by the first key press the watcher sees, so later
// keys of the same text do not overwrite the stamp.
std::atomic<bool> armed{false};
// Clock ticks of that first key press; 0 means none has been seen yet.
std::atomic<Clock::rep> first_key{0};

// Waits while running the default GLib main context on this thread, so that desktop callbacks are
// still served. A plain sleep would hold them up.
void pump_for(std::chrono::milliseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(1ms);
    }
}

// Tests the condition before the deadline, so one that already holds succeeds at once; false means
// the time ran out. The 200 microsecond sleep does not blur the figures directly, since the
// callbacks store their own time stamps.
template <class F> bool pump_until(F done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes a copy to sort, which must not be empty. With 20 runs the median is element 10 and the p90
// element 18, counted from 0.
void report(const char * stage, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-42s median %7.2f ms   p90 %7.2f ms   (%zu runs)\n", stage, v[v.size() / 2], v[v.size() * 9 / 10], v.size());
}

// Stamps the time of any action the monitor starts and reports success. The stamp is taken in the
// coroutine's body, so the time needed to get it running is part of the figure.
class Clocked final : public hotkey::HotkeyActions {
public:
    std::atomic<Clock::rep> at{0};
    Outcome hotkey_start(std::string) override { co_return mark(); }
    Outcome hotkey_stop() override { co_return mark(); }
    Outcome hotkey_toggle(std::string) override { co_return mark(); }
    Outcome template_start(std::string, std::string) override { co_return mark(); }
    Outcome template_stop(std::string, std::string) override { co_return mark(); }
    Outcome template_toggle(std::string, std::string) override { co_return mark(); }

private:
    std::expected<void, std::string> mark() {
        at = Clock::now().time_since_epoch().count();
        return {};
    }
};

}  // namespace

int main() {
    test::XSession session;
    if (!session.ok()) {
        std::fprintf(stderr, "no X session: %s\n", session.error().c_str());
        return 1;
    }
    auto shell = platform::shell::GtkShell::create({});
    if (!shell) return 1;
    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    constexpr int kRuns = 20;

    // A watcher of its own, like the server's view of the synthetic events.
    auto watcher = platform::input::start_x_input_tap([](platform::input::TapEvent e) {
        // exchange() tests and clears the flag in one step, so just one key press per arming is
        // recorded.
        if (e.kind == platform::input::TapEvent::Kind::KeyDown && armed.exchange(false)) first_key = Clock::now().time_since_epoch().count();
    });
    (void)watcher->send({platform::input::TapCommand::Kind::Enable});

    hotkey::HotkeyPressState press_state;
    auto actions = std::make_shared<Clocked>();
    hotkey::InputMonitor monitor({
        .runtime = rt,
        .press_state = press_state,
        .actions = actions,
        .current_recording_hotkey = [] { return std::string("AltRight"); },
        .template_shortcuts = {},
        .hold_to_record = [] { return false; },
        .input_access_granted = platform::input::x_input_access_available,
        .start_tap = platform::input::start_x_input_tap,
    });
    if (!monitor.refresh_internal_hooks()) return 1;
    pump_for(300ms);

    Display * dpy = XOpenDisplay(nullptr);
    const KeyCode alt_r = XKeysymToKeycode(dpy, XK_Alt_R);
    std::vector<double> release_to_action;
    for (int i = 0; i < kRuns; ++i) {
        XTestFakeKeyEvent(dpy, alt_r, True, CurrentTime);
        XSync(dpy, False);
        std::this_thread::sleep_for(20ms);
        // Cleared after the press has had 20 ms, because the press can cause an action too and its
        // stamp would end the wait below early.
        actions->at = 0;
        const auto t0 = Clock::now();
        // The clock is read before the event is sent, and XSync then waits until the server has
        // processed it, so the server's share is included.
        XTestFakeKeyEvent(dpy, alt_r, False, CurrentTime);
        XSync(dpy, False);
        if (!pump_until([&] { return actions->at.load() != 0; })) return 1;
        // The stored ticks come from the same steady clock, so they can be turned back into a time
        // point and subtracted.
        release_to_action.push_back(ms(Clock::time_point(Clock::duration(actions->at.load())) - t0));
        std::this_thread::sleep_for(320ms);  // past the monitor's debounce
    }
    XCloseDisplay(dpy);

    text_output::TextOutput output({
        .runtime = rt,
        .clipboard = shell.value()->clipboard(),
        .keyboard = platform::input::open_xtest_keyboard,
        .force_clipboard_input = [] { return false; },
        .keep_output_in_clipboard = [] { return false; },
    });
    // Sends one text and gives the time in ms from just before the spawn to the first key press
    // the watcher sees. The old stamp is cleared before arming; the other way round, a new stamp
    // could be wiped.
    auto first_event = [&](std::string text) -> double {
        first_key = 0;
        armed = true;
        const auto t0 = Clock::now();
        auto done = rt.spawn(output.output_text_to_cursor(std::move(text)));
        // The output runs on the runtime's threads while this thread keeps the GLib context going,
        // which the shell's clipboard is served from.
        pump_until([&] { return done.wait_for(0ms) == std::future_status::ready; }, 10000ms);
        (void)done.get();
        // The watcher gets its events separately, so the stamp may arrive after the output has
        // reported that it is done.
        pump_until([&] { return first_key.load() != 0; });
        return ms(Clock::time_point(Clock::duration(first_key.load())) - t0);
    };
    std::vector<double> typed, pasted;
    for (int i = 0; i < kRuns; ++i) typed.push_back(first_event("今天天气很好，我们去公园散步吧 ok"));
    // The output's settings are the same in both loops, so the text, here with a line break, is
    // all that separates these runs from the typed ones.
    for (int i = 0; i < kRuns; ++i) pasted.push_back(first_event("第一行\nsecond line"));
    pump_for(1200ms);  // the last restore

    report("Alt key release -> monitor action", release_to_action);
    report("text -> first typed key event", typed);
    report("text -> paste chord (clipboard + read-back)", pasted);
    std::printf("budget for everything but the engine: 50 ms\n");
    return 0;
}

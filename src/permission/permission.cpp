/*
 * Each check starts or joins a probe on the blocking pool, awaits it up to the limit and turns the
 * resulting struct into a status, a boolean or log lines. One shared Probes object carries the
 * dependencies and the current run of either probe, so commands that overlap meet there. A probe
 * that gives no answer in time is replaced by a result with its flags off, which spares the
 * classifiers a separate timeout case. The settings commands leave the probes alone and start a
 * program chosen from the desktop's name.
 */
#include "permission/permission.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "logging/log.h"
#include "text/ascii.h"

namespace quorvel::permission {

using nlohmann::json;

namespace {

const logging::Logger probe_log{"quorvel_lib::permission::system_permission"};
const logging::Logger command_log{"quorvel_lib::permission::permission_command"};

// Compares whole entries, and only the list is lowered, so `name` must be passed in lower case.
// "ubuntu:GNOME" becomes "ubuntu:gnome"; the first entry fails, "ubuntu:" is cut off and "gnome"
// matches. An entry such as "gnome-classic" does not match "gnome".
bool desktop_is(std::string_view list, std::string_view name) {
    const auto l = text::ascii_lower(list);
    std::string_view rest = l;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a colon `find` gives npos and `substr` takes all that is left, so the last entry
        // is compared too before the loop ends.
        if (rest.substr(0, colon) == name) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Gives at most one reason about the display, because the XTEST flag says nothing without a
// connection. RECORD is left out since automation does not depend on it. Empty when nothing is
// lacking.
std::string missing_parts(const DisplayProbe & d, const SoundProbe & s) {
    std::vector<std::string> parts;
    if (!d.connected) parts.push_back("X 显示不可用: " + d.error);
    else if (!d.xtest) parts.push_back("X 服务器缺少 XTEST 扩展");
    if (!s.answers) parts.push_back("声音服务器不可用: " + s.error);
    std::string out;
    for (const auto & p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// One run of a probe at a time; callers that come while it runs get the same run.
template <class T> class SharedProbe {
public:
    explicit SharedProbe(std::function<T()> probe) : probe_(std::move(probe)) {}
    runtime::SharedBlockingTask<T> start(runtime::Runtime & rt) {
        std::lock_guard lock(mu_);
        // A finished run is replaced rather than reused, so a later check sees the current state.
        // A run that hangs is still not ready, and later callers join it instead of taking another
        // pool thread. Test and replacement share one lock; otherwise two callers could both start
        // a probe.
        if (!current_.valid() || current_.ready()) current_ = rt.spawn_blocking_shared(probe_);
        return current_;
    }

private:
    std::function<T()> probe_;
    std::mutex mu_;
    runtime::SharedBlockingTask<T> current_;
};

// `deps` has to stay the first member: members are initialized in declaration order, and the two
// probes take their functions out of it.
struct Probes {
    explicit Probes(PermissionDeps d) : deps(std::move(d)), sound(deps.probe_sound), display(deps.probe_display) {}
    PermissionDeps deps;
    SharedProbe<SoundProbe> sound;
    SharedProbe<DisplayProbe> display;
};

std::string no_answer_text(std::chrono::milliseconds limit) { return fmt::format("{} 毫秒内没有应答", limit.count()); }

// The probe's answer; without one within the limit (logged), the answer of a probe that found no
// server: its flags off, the no-answer text as its error.
template <class T>
asio::awaitable<T> answer_within(runtime::SharedBlockingTask<T> task, std::chrono::milliseconds limit, const char * what) {
    auto answer = co_await task.async_get_for(limit);
    if (answer) co_return std::move(*answer);
    probe_log.warn("[权限] 检测超时: {} {}", what, no_answer_text(limit));
    // Relies on the default member values of T meaning "no server", so a further probe type needs
    // such defaults and an `error` field.
    T late;
    late.error = no_answer_text(limit);
    co_return late;
}

// Not a coroutine itself: it passes on the awaitable of answer_within. Only the label's pointer is
// kept across the wait, which a string literal outlives.
asio::awaitable<SoundProbe> sound_within(runtime::SharedBlockingTask<SoundProbe> task, std::chrono::milliseconds limit) {
    return answer_within(std::move(task), limit, "声音服务器");
}

asio::awaitable<DisplayProbe> display_within(runtime::SharedBlockingTask<DisplayProbe> task, std::chrono::milliseconds limit) {
    return answer_within(std::move(task), limit, "X 显示");
}

// The request's end: the probe it started (or joined) has answered, or its time is up.
asio::awaitable<void> note_request_done(runtime::SharedBlockingTask<SoundProbe> task, std::chrono::milliseconds limit) {
    (void)co_await sound_within(std::move(task), limit);
    probe_log.info("[权限] 麦克风权限请求完成");
}

}  // namespace

std::string_view to_string(PermissionStatus s) {
    switch (s) {
    case PermissionStatus::Authorized: return "Authorized";
    case PermissionStatus::Denied: return "Denied";
    case PermissionStatus::NotDetermined: return "NotDetermined";
    case PermissionStatus::Restricted: return "Restricted";
    }
    // Reached only by a value outside the enumerators. Having no default case lets the compiler
    // warn when an enumerator is added and not handled.
    return "NotDetermined";
}

// A probe that timed out has `answers` off and so reads as Denied, just like a failed listing.
// Restricted is not produced here.
PermissionStatus classify_microphone(const SoundProbe & p) {
    if (!p.answers) return PermissionStatus::Denied;
    return p.input_sources > 0 ? PermissionStatus::Authorized : PermissionStatus::NotDetermined;
}

bool accessibility_granted(const DisplayProbe & d) { return d.connected && d.xtest && d.record; }

// RECORD is not asked for, and neither is an input source: a machine with XTEST and an answering
// sound server but no microphone still passes.
bool automation_granted(const DisplayProbe & d, const SoundProbe & s) { return d.connected && d.xtest && s.answers; }

// Blocks its thread for the device listing and again for each device asked about input support, so
// it belongs on the blocking pool. A failed listing leaves `answers` off and the count at 0.
SoundProbe probe_sound(platform::audio::AudioHost & host) {
    SoundProbe p;
    auto devices = host.devices();
    if (!devices) {
        p.error = devices.error();
        return p;
    }
    // Set before counting, because an empty device list is still an answer: it leads to
    // NotDetermined, not Denied.
    p.answers = true;
    // A PulseAudio monitor source records what an output plays; counting it would make a machine
    // without a microphone look authorized. Testing the name first also saves the query.
    for (const auto & d : *devices)
        if (!d.id.ends_with(".monitor") && host.supports_input(d)) ++p.input_sources;
    return p;
}

// The order of the tests decides, not the order within the list: "XFCE:KDE" gets the KDE tool. An
// empty or unknown desktop gets pavucontrol for the microphone and gnome-control-center for the
// other two pages.
Launch settings_launch(SettingsPage page, std::string_view desktop) {
    if (desktop_is(desktop, "kde")) {
        switch (page) {
        case SettingsPage::Microphone: return {"systemsettings", {"kcm_pulseaudio"}};
        case SettingsPage::Accessibility: return {"systemsettings", {"kcm_access"}};
        case SettingsPage::Automation: return {"systemsettings", {}};
        }
    }
    if (desktop_is(desktop, "xfce")) {
        switch (page) {
        case SettingsPage::Microphone: return {"pavucontrol", {"--tab=4"}};
        case SettingsPage::Accessibility: return {"xfce4-accessibility-settings", {}};
        case SettingsPage::Automation: return {"xfce4-settings-manager", {}};
        }
    }
    const bool gnome = desktop_is(desktop, "gnome") || desktop_is(desktop, "unity") || desktop_is(desktop, "budgie");
    switch (page) {
    case SettingsPage::Microphone:
        // Elsewhere the PulseAudio mixer's input tab is the closest thing to a microphone page.
        return gnome ? Launch{"gnome-control-center", {"sound"}} : Launch{"pavucontrol", {"--tab=4"}};
    case SettingsPage::Accessibility: return {"gnome-control-center", {"universal-access"}};
    case SettingsPage::Automation: return {"gnome-control-center", {"privacy"}};
    }
    return {};
}

// `launcher` and `runtime` are references inside `deps`, so both objects must outlive the returned
// commands.
std::vector<ipc::CommandSpec> permission_command_specs(PermissionDeps deps) {
    if (!deps.current_desktop)
        deps.current_desktop = [] {
            // getenv returns null for an unset variable, and building a std::string from null is
            // undefined, hence the fallback to "".
            const char * d = std::getenv("XDG_CURRENT_DESKTOP");
            return std::string(d ? d : "");
        };
    // The lambdas capture this pointer by value, so copies of a command still share the same two
    // probes, and the state lasts as long as any of them.
    auto d = std::make_shared<Probes>(std::move(deps));

    // `done` and `failed` are captured as bare pointers and read when the command runs, so pass
    // string literals.
    auto open_settings = [d](const char * name, SettingsPage page, const char * done, const char * failed) {
        return ipc::sync_command(name, [d, page, done, failed](const json &) -> ipc::Result {
            const auto launch = settings_launch(page, d->deps.current_desktop());
            if (auto r = d->deps.launcher.spawn_detached(launch.program, launch.args); !r)
                return std::unexpected(ipc::Failure(std::string(failed) + r.error()));
            command_log.info("{}", done);
            return json(nullptr);
        });
    };

    return {
        ipc::async_command("check_microphone_permission",
                           [d](json) -> ipc::AsyncResult {
                               auto task = d->sound.start(d->deps.runtime);
                               const auto p = co_await sound_within(std::move(task), d->deps.probe_limit);
                               const auto status = classify_microphone(p);
                               probe_log.debug("[权限] 麦克风权限状态: {} sources={}", to_string(status), p.input_sources);
                               co_return json(to_string(status));
                           }),
        ipc::sync_command("request_microphone_permission",
                          [d](const json &) -> ipc::Result {
                              // Nothing to ask for: probing again is what a user's answer would change.
                              // Logged before the probe starts, so the request always comes before its end.
                              probe_log.info("[权限] 已触发麦克风权限请求弹窗");
                              // The probe is started, or a running one joined, while the argument
                              // is built; only the waiting is detached. The command returns at
                              // once, and the outcome has to be fetched by a later check.
                              d->deps.runtime.spawn_detached(note_request_done(d->sound.start(d->deps.runtime), d->deps.probe_limit));
                              return json(nullptr);
                          }),
        ipc::async_command("check_accessibility_permission",
                           [d](json) -> ipc::AsyncResult {
                               auto task = d->display.start(d->deps.runtime);
                               const auto display = co_await display_within(std::move(task), d->deps.probe_limit);
                               co_return json(accessibility_granted(display));
                           }),
        ipc::async_command("trigger_accessibility_prompt",
                           [d](json) -> ipc::AsyncResult {
                               command_log.info("[权限] 触发辅助功能权限弹窗");
                               auto task = d->display.start(d->deps.runtime);
                               const auto display = co_await display_within(std::move(task), d->deps.probe_limit);
                               // A timeout arrives here too, as not connected with the no-answer
                               // text. The command returns null in all three cases; only the log
                               // differs.
                               if (!display.connected)
                                   command_log.debug("[权限] 辅助功能权限触发失败: {}（这是正常的）", display.error);
                               else if (accessibility_granted(display))
                                   command_log.debug("[权限] 辅助功能权限触发成功");
                               else
                                   command_log.debug("[权限] 辅助功能权限触发完成（可能弹出权限请求）");
                               co_return json(nullptr);
                           }),
        ipc::async_command("check_automation_permission",
                           [d](json) -> ipc::AsyncResult {
                               // Both probes start now, so the check waits one limit, not two.
                               auto sound_task = d->sound.start(d->deps.runtime);
                               auto display_task = d->display.start(d->deps.runtime);
                               const auto display = co_await display_within(std::move(display_task), d->deps.probe_limit);
                               // Without a display the answer is false whatever the sound server
                               // says, so its result is not awaited. That run stays with its
                               // SharedProbe, where another check can join it.
                               if (!display.connected) {
                                   probe_log.warn("[权限] 自动化权限检测执行失败: {}", display.error);
                                   co_return json(false);
                               }
                               // `d` is read here after a suspension. Captures live in the lambda
                               // object, not in the coroutine frame, so that object has to last
                               // until the check ends.
                               const auto sound = co_await sound_within(std::move(sound_task), d->deps.probe_limit);
                               if (automation_granted(display, sound)) {
                                   probe_log.debug("[权限] 自动化权限状态: authorized");
                                   co_return json(true);
                               }
                               // The display is connected at this point, so the text names the
                               // missing XTEST, the sound server, or both joined by "; ".
                               probe_log.debug("[权限] 自动化权限检测失败: {}", missing_parts(display, sound));
                               co_return json(false);
                           }),
        open_settings("open_microphone_settings", SettingsPage::Microphone, "[权限] 已打开麦克风设置页面",
                      "打开麦克风设置失败: "),
        open_settings("open_accessibility_settings", SettingsPage::Accessibility, "[权限] 已打开辅助功能设置页面",
                      "打开辅助功能设置失败: "),
        open_settings("open_automation_settings", SettingsPage::Automation,
                      "[权限] 已打开隐私与安全性设置页面（自动化权限需在 Automation 中配置）", "打开自动化设置失败: "),
    };
}

}  // namespace quorvel::permission

// The X11 input tap: one thread that owns two Xlib connections for RECORD (control and data) and
// one XCB connection for the grabs that swallow a routed Alt key. XCB reports a refused grab as a
// value instead of through the process-wide Xlib error handler, which the toolkit owns.
//
// The grabs are asynchronous: the server never waits for this process to decide about an event, so
// a stopped or hung app cannot hold the desktop's keyboard (a synchronous grab freezes every key
// until its client thaws it). While the Alt key is held, its grab sends every key here; the first
// other key ends the grab and is played again to the focused window through XTest, with the Alt
// key still down in the server's state. It is played on a spare keycode that takes that key's
// symbols for the moment: the server drops a second press of a key that is already down.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <thread>

#include "logging/log.h"
#include "platform/input/input_tap.h"
#include "platform/input/x_keymap.h"
#include "runtime/channel.h"

namespace quorvel::platform::input {

namespace {

const logging::Logger log{"quorvel_lib::hotkey::input_monitor"};

constexpr auto kIdlePoll = std::chrono::milliseconds(20);
// How long the spare keycode keeps the symbols of a key played on it.
constexpr auto kReplayClear = std::chrono::milliseconds(500);

struct KeyCodes {
    std::set<unsigned> left, right;
};

// Every keycode that carries Alt_L, or Alt_R / AltGr, at any level.
KeyCodes alt_keycodes(Display * dpy) {
    KeyCodes out;
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym * map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!map) return out;
    for (int code = min; code <= max; ++code)
        for (int i = 0; i < per; ++i) {
            const KeySym ks = map[(code - min) * per + i];
            if (ks == XK_Alt_L) out.left.insert(static_cast<unsigned>(code));
            if (ks == XK_Alt_R || ks == XK_ISO_Level3_Shift) out.right.insert(static_cast<unsigned>(code));
        }
    XFree(map);
    for (auto c : out.left) out.right.erase(c);  // a key that is both counts as the left one
    return out;
}

// Every keycode the server counts as a modifier.
std::set<unsigned> modifier_keycodes(Display * dpy) {
    std::set<unsigned> out;
    XModifierKeymap * map = XGetModifierMapping(dpy);
    if (!map) return out;
    for (int i = 0; i < 8 * map->max_keypermod; ++i)
        if (map->modifiermap[i]) out.insert(map->modifiermap[i]);
    XFreeModifiermap(map);
    return out;
}

class XInputTap final : public InputTap {
public:
    explicit XInputTap(Callback callback) : callback_(std::move(callback)) {
        auto [tx, rx] = runtime::unbounded_channel<TapCommand>();
        tx_.emplace(std::move(tx));
        thread_ = std::thread([this, rx = std::move(rx)]() mutable { thread_main(std::move(rx)); });
    }

    ~XInputTap() override {
        stop_.store(true);
        tx_.reset();
        if (thread_.joinable()) thread_.join();
    }

    std::expected<void, std::string> send(TapCommand command) override {
        if (!tx_ || !tx_->send(command)) return std::unexpected(std::string("输入监听线程已结束"));
        return {};
    }

private:
    struct Installed {
        Display * ctl = nullptr;
        Display * data = nullptr;
        XRecordContext context = 0;
        xcb_connection_t * grab = nullptr;
        xcb_window_t root = 0;
        KeyCodes codes;
        std::set<unsigned> modifiers;  // keycodes of modifier keys, which are not played again
        unsigned replay = 0;           // the spare keycode a key is played again on (0: none)
        std::optional<std::chrono::steady_clock::time_point> clear_replay_at;
        std::set<unsigned> grabbed;
        bool left_down = false, right_down = false;
    };

    void thread_main(runtime::Receiver<TapCommand> rx) {
        log.info("[InputMonitor] X11 输入监听线程已启动");
        TapCommand last_enable{TapCommand::Kind::Enable};
        while (!stop_.load()) {
            while (auto cmd = rx.try_recv()) {
                if (cmd->kind == TapCommand::Kind::Enable) {
                    last_enable = *cmd;
                    if (tap_) update_grabs(*cmd);
                    else if (auto r = install(*cmd); !r) log.error("[InputMonitor] 安装 X11 Alt 键监听失败: {}", r.error());
                } else if (tap_) {
                    uninstall();
                    log.info("[InputMonitor] 已停用 X11 Alt 键监听");
                }
            }
            if (!tap_) {
                std::this_thread::sleep_for(kIdlePoll);
                continue;
            }
            clear_replay_when_due();
            if (!serve(kIdlePoll)) {
                // The server dropped a connection (a reset or a killed client): start over once.
                uninstall();
                if (auto r = install(last_enable); !r) {
                    log.error("[InputMonitor] 安装 X11 Alt 键监听失败: {}", r.error());
                } else {
                    callback_(TapEvent::other(TapEvent::Kind::TapRestarted));
                }
            }
        }
        if (tap_) uninstall();
    }

    std::expected<void, std::string> install(const TapCommand & cmd) {
        auto t = std::make_unique<Installed>();
        t->ctl = XOpenDisplay(nullptr);
        t->data = XOpenDisplay(nullptr);
        tap_ = std::move(t);  // uninstall() below cleans up whatever part was made
        auto fail = [this](std::string why) -> std::expected<void, std::string> {
            uninstall();
            return std::unexpected(std::move(why));
        };
        if (!tap_->ctl || !tap_->data) return fail("无法连接 X 服务器");
        int major = 0, minor = 0;
        if (!XRecordQueryVersion(tap_->ctl, &major, &minor)) return fail("X 服务器不提供 RECORD 扩展，请确认已开启输入监听权限");
        XRecordRange * range = XRecordAllocRange();
        if (!range) return fail("创建 X RECORD 范围失败");
        range->device_events.first = KeyPress;
        range->device_events.last = ButtonRelease;
        XRecordClientSpec clients = XRecordAllClients;
        tap_->context = XRecordCreateContext(tap_->ctl, 0, &clients, 1, &range, 1);
        XFree(range);
        if (!tap_->context) return fail("创建 X RECORD 上下文失败");
        XSync(tap_->ctl, False);
        if (!XRecordEnableContextAsync(tap_->data, tap_->context, &XInputTap::on_record, reinterpret_cast<XPointer>(this)))
            return fail("启用 X RECORD 上下文失败");
        tap_->codes = alt_keycodes(tap_->ctl);
        tap_->modifiers = modifier_keycodes(tap_->ctl);
        tap_->replay = xkeymap::replay_keycode(xkeymap::spare_keycodes(tap_->ctl));
        tap_->grab = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(tap_->grab)) return fail("无法连接 X 服务器");
        tap_->root = xcb_setup_roots_iterator(xcb_get_setup(tap_->grab)).data->root;
        update_grabs(cmd);
        log.info("[InputMonitor] 已安装 X11 Alt 键监听");
        return {};
    }

    void uninstall() {
        if (!tap_) return;
        if (tap_->clear_replay_at && tap_->ctl) {
            xkeymap::set_keys(tap_->ctl, {{tap_->replay, NoSymbol}});
            XSync(tap_->ctl, False);
        }
        if (tap_->context && tap_->ctl) {
            XRecordDisableContext(tap_->ctl, tap_->context);
            XSync(tap_->ctl, False);
            if (tap_->data) XRecordProcessReplies(tap_->data);
            XRecordFreeContext(tap_->ctl, tap_->context);
        }
        if (tap_->grab) xcb_disconnect(tap_->grab);  // ends its grabs, a frozen keyboard included
        if (tap_->data) XCloseDisplay(tap_->data);
        if (tap_->ctl) XCloseDisplay(tap_->ctl);
        tap_.reset();
    }

    void update_grabs(const TapCommand & cmd) {
        std::set<unsigned> want;
        if (cmd.swallow_alt_left) want.insert(tap_->codes.left.begin(), tap_->codes.left.end());
        if (cmd.swallow_alt_right) want.insert(tap_->codes.right.begin(), tap_->codes.right.end());
        for (auto it = tap_->grabbed.begin(); it != tap_->grabbed.end();) {
            if (want.contains(*it)) {
                ++it;
                continue;
            }
            xcb_ungrab_key(tap_->grab, static_cast<xcb_keycode_t>(*it), tap_->root, XCB_MOD_MASK_ANY);
            it = tap_->grabbed.erase(it);
        }
        for (auto code : want) {
            if (tap_->grabbed.contains(code)) continue;
            // Asynchronous for the keyboard too: nothing waits for this process (see the top).
            auto cookie = xcb_grab_key_checked(tap_->grab, 0, tap_->root, XCB_MOD_MASK_ANY, static_cast<xcb_keycode_t>(code),
                                               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
            if (auto * err = xcb_request_check(tap_->grab, cookie)) {
                log.warn("[InputMonitor] 无法独占 Alt 键 keycode={}，其按键事件仍会到达当前应用 (X 错误 {})", code,
                         static_cast<int>(err->error_code));
                std::free(err);
                continue;
            }
            tap_->grabbed.insert(code);
        }
        xcb_flush(tap_->grab);
    }

    // Waits up to `timeout` for events on the tap's connections and handles them; false when a
    // connection broke.
    bool serve(std::chrono::milliseconds timeout) {
        pollfd fds[2] = {{ConnectionNumber(tap_->data), POLLIN, 0}, {xcb_get_file_descriptor(tap_->grab), POLLIN, 0}};
        ::poll(fds, 2, static_cast<int>(timeout.count()));
        if ((fds[0].revents | fds[1].revents) & (POLLERR | POLLHUP | POLLNVAL)) return false;
        XRecordProcessReplies(tap_->data);
        while (xcb_generic_event_t * ev = xcb_poll_for_event(tap_->grab)) {
            // Only a held Alt key's grab sends keys here. Its own events stay; another key ends the
            // grab and goes on to the focused window.
            const auto type = ev->response_type & 0x7f;
            const auto code = reinterpret_cast<xcb_key_press_event_t *>(ev)->detail;
            if (type == XCB_KEY_PRESS && !tap_->grabbed.contains(code)) hand_on(code);
            std::free(ev);
        }
        xcb_flush(tap_->grab);
        return !xcb_connection_has_error(tap_->grab);
    }

    // Ends the Alt key's grab and plays `code` again. A modifier is not played: the server's state
    // already has it down, and the keys that follow carry it. The round trip puts the ungrab before
    // the fake keys, which travel on the other connection.
    void hand_on(unsigned code) {
        xcb_ungrab_keyboard(tap_->grab, XCB_CURRENT_TIME);
        std::free(xcb_get_input_focus_reply(tap_->grab, xcb_get_input_focus(tap_->grab), nullptr));
        if (tap_->modifiers.contains(code) || !tap_->replay) return;
        if (!xkeymap::copy_key(tap_->ctl, code, tap_->replay)) return;
        XSync(tap_->ctl, False);
        XTestFakeKeyEvent(tap_->ctl, tap_->replay, True, CurrentTime);
        XTestFakeKeyEvent(tap_->ctl, tap_->replay, False, CurrentTime);
        XFlush(tap_->ctl);
        // Clients read the symbols when they handle the key, so the spare is cleared a while later.
        tap_->clear_replay_at = std::chrono::steady_clock::now() + kReplayClear;
    }

    void clear_replay_when_due() {
        if (!tap_ || !tap_->clear_replay_at || std::chrono::steady_clock::now() < *tap_->clear_replay_at) return;
        xkeymap::set_keys(tap_->ctl, {{tap_->replay, NoSymbol}});
        XFlush(tap_->ctl);
        tap_->clear_replay_at.reset();
    }

    static void on_record(XPointer self_ptr, XRecordInterceptData * d) {
        auto * self = reinterpret_cast<XInputTap *>(self_ptr);
        if (d->category == XRecordFromServer && d->data_len * 4 >= 2) {
            const auto * bytes = reinterpret_cast<const unsigned char *>(d->data);
            self->on_device_event(bytes[0] & 0x7f, bytes[1]);
        }
        XRecordFreeData(d);
    }

    void on_device_event(int type, unsigned detail) {
        auto & t = *tap_;
        if (type == KeyPress || type == KeyRelease) {
            const bool press = type == KeyPress;
            for (auto [codes, down, key] : {std::tuple{&t.codes.left, &t.left_down, HookSource::AltLeft},
                                              std::tuple{&t.codes.right, &t.right_down, HookSource::AltRight}}) {
                if (!codes->contains(detail)) continue;
                if (*down == press) return;  // auto-repeat, or a release whose press came before the tap
                *down = press;
                callback_(TapEvent::watched(key));
                return;
            }
            callback_(TapEvent::other(press ? TapEvent::Kind::KeyDown : TapEvent::Kind::KeyUp));
        } else if (type == ButtonPress) {
            callback_(TapEvent::other(TapEvent::Kind::PointerDown));
        } else if (type == ButtonRelease) {
            callback_(TapEvent::other(TapEvent::Kind::PointerUp));
        }
    }

    Callback callback_;
    std::optional<runtime::Sender<TapCommand>> tx_;
    std::atomic<bool> stop_{false};
    std::unique_ptr<Installed> tap_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<InputTap> start_x_input_tap(InputTap::Callback callback) {
    return std::make_unique<XInputTap>(std::move(callback));
}

bool x_input_access_available() {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    int opcode = 0, event = 0, error = 0;
    const bool ok = XQueryExtension(dpy, "XTEST", &opcode, &event, &error) &&
                    XQueryExtension(dpy, "RECORD", &opcode, &event, &error);
    XCloseDisplay(dpy);
    return ok;
}

}  // namespace quorvel::platform::input

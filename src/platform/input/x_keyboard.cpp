// Typing and pasting with XTest. Characters on the current keymap use their own key (with Shift
// for the second level); any other character is put on a spare keycode (one with no symbols) for
// the duration of the call. Clients look a keycode up when they handle the event, not when it was
// sent, so a spare keycode is only mapped again after a pause that lets them catch up.
//
// Every keymap change makes each client (window managers included) reload its keymap and redo its
// key grabs, so all spare keycodes of a batch change in one XKB request.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/input/synthetic_keyboard.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace quorvel::platform::input {

namespace {

// How long a client that answers no ping gets to handle the key events of one batch before its
// keycodes change again.
constexpr auto kSettle = std::chrono::milliseconds(200);
// The same before the spare keycodes are cleared; nothing waits for it but the blocking thread.
constexpr auto kSettleBeforeClear = std::chrono::milliseconds(300);
// A client that speaks the ping protocol but is busy: give up waiting for its answer after this.
constexpr auto kPingLimit = std::chrono::milliseconds(1000);
// How long keys still held (the hotkey that stopped the recording) may delay the output.
constexpr auto kKeysUpLimit = std::chrono::milliseconds(2000);

KeySym keysym_for(char32_t c) {
    if (c == U'\t') return XK_Tab;
    if (c == U'\n' || c == U'\r') return XK_Return;
    // Latin-1 keysyms are the code points themselves.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

class XTestKeyboard final : public SyntheticKeyboard {
public:
    explicit XTestKeyboard(Display * dpy) : dpy_(dpy) {
        XDisplayKeycodes(dpy_, &min_, &max_);
        KeySym * map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
        for (int code = min_; map && code <= max_; ++code) {
            const KeySym * row = map + (code - min_) * per_;
            if (std::all_of(row, row + per_, [](KeySym k) { return k == NoSymbol; })) {
                spare_.push_back(static_cast<unsigned>(code));
                continue;
            }
            for (int level = 0; level < std::min(per_, 2); ++level)
                if (row[level] != NoSymbol) existing_.try_emplace(row[level], Stroke{static_cast<unsigned>(code), level == 1});
        }
        if (map) XFree(map);
        shift_ = XKeysymToKeycode(dpy_, XK_Shift_L);
        wm_protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        net_wm_ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
        // Ping answers go to the root window.
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    }

    ~XTestKeyboard() override {
        if (!used_spares_.empty()) {
            settle(kSettleBeforeClear);
            std::vector<std::pair<unsigned, KeySym>> clear;
            for (auto code : used_spares_) clear.emplace_back(code, NoSymbol);
            remap(clear);
            XSync(dpy_, False);
        }
        XCloseDisplay(dpy_);
    }

    std::expected<void, std::string> type_text(std::string_view text) override {
        if (!text::is_valid_utf8(text)) return std::unexpected(std::string("文本不是有效的 UTF-8"));
        wait_for_keys_up();
        std::vector<Stroke> strokes;
        std::map<KeySym, unsigned> batch;  // spare keycodes mapped for the strokes not yet sent
        std::size_t next_spare = 0;
        for (char32_t c : text::to_u32(text)) {
            const KeySym ks = keysym_for(c);
            if (auto it = existing_.find(ks); it != existing_.end()) {
                strokes.push_back(it->second);
                continue;
            }
            if (auto it = batch.find(ks); it != batch.end()) {
                strokes.push_back({it->second, false});
                continue;
            }
            if (spare_.empty()) return std::unexpected(fmt::format("键盘映射中没有空闲键位，无法输入字符 U+{:04X}", static_cast<unsigned>(c)));
            if (next_spare == spare_.size()) {
                send(batch, strokes);
                settle(kSettle);
                batch.clear();
                strokes.clear();
                next_spare = 0;
            }
            const unsigned code = spare_[next_spare++];
            batch.emplace(ks, code);
            strokes.push_back({code, false});
        }
        send(batch, strokes);
        return {};
    }

    std::expected<void, std::string> press_key(Key key) override {
        const KeyCode code = XKeysymToKeycode(dpy_, key == Key::Tab ? XK_Tab : XK_Return);
        if (code == 0) return std::unexpected(std::string(key == Key::Tab ? "键盘映射中没有 Tab 键" : "键盘映射中没有 Enter 键"));
        wait_for_keys_up();
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        XSync(dpy_, False);
        return {};
    }

    std::expected<void, std::string> paste() override {
        const bool terminal = focused_is_terminal();
        const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(dpy_, XK_v);
        if (ctrl == 0 || v == 0 || (terminal && shift_ == 0))
            return std::unexpected(std::string("键盘映射中缺少粘贴快捷键所需的按键"));
        wait_for_keys_up();
        XTestFakeKeyEvent(dpy_, ctrl, True, CurrentTime);
        if (terminal) XTestFakeKeyEvent(dpy_, shift_, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, v, True, CurrentTime);
        XTestFakeKeyEvent(dpy_, v, False, CurrentTime);
        if (terminal) XTestFakeKeyEvent(dpy_, shift_, False, CurrentTime);
        XTestFakeKeyEvent(dpy_, ctrl, False, CurrentTime);
        XSync(dpy_, False);
        return {};
    }

private:
    struct Stroke {
        unsigned code;
        bool shift;
    };

    // While a key is down, a toggle hotkey pressed to stop the recording holds its key grab: our keys
    // would go to the grabbing client instead of the focused one, and a held modifier would change
    // them. So wait, bounded, until the user lets go of every key.
    void wait_for_keys_up() {
        const auto deadline = std::chrono::steady_clock::now() + kKeysUpLimit;
        for (;;) {
            std::array<char, 32> keys{};
            XQueryKeymap(dpy_, keys.data());
            if (std::all_of(keys.begin(), keys.end(), [](char k) { return k == 0; })) return;
            if (std::chrono::steady_clock::now() >= deadline) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Puts one keysym on each keycode (NoSymbol: none).
    void remap(const std::vector<std::pair<unsigned, KeySym>> & keys) {
        if (keys.empty()) return;
        if (XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
            XkbMapChangesRec changes{};
            unsigned lo = 255, hi = 0;
            bool ok = true;
            for (const auto & [code, ks] : keys) {
                lo = std::min(lo, code);
                hi = std::max(hi, code);
                int types[XkbNumKbdGroups] = {XkbOneLevelIndex};  // one level: Shift makes no difference
                const int groups = ks == NoSymbol ? 0 : 1;
                ok &= XkbChangeTypesOfKey(xkb, static_cast<int>(code), groups, XkbGroup1Mask, types, &changes) == Success;
                if (ok && groups) XkbKeySymsPtr(xkb, code)[0] = ks;
            }
            if (ok) {
                // One request for the whole range; the keys between keep what the server holds.
                changes.changed |= XkbKeySymsMask;
                changes.first_key_sym = static_cast<KeyCode>(lo);
                changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
                ok = XkbChangeMap(dpy_, xkb, &changes);
            }
            XkbFreeKeyboard(xkb, 0, True);
            if (ok) return;
        }
        for (const auto & [code, ks] : keys) {  // no XKB: one core request per key
            std::array<KeySym, 2> syms{ks, ks};
            XChangeKeyboardMapping(dpy_, static_cast<int>(code), 2, syms.data(), 1);
        }
    }

    void send(const std::map<KeySym, unsigned> & batch, const std::vector<Stroke> & strokes) {
        std::vector<std::pair<unsigned, KeySym>> keys;
        for (const auto & [ks, code] : batch) {
            keys.emplace_back(code, ks);
            used_spares_.push_back(code);
        }
        remap(keys);
        if (!batch.empty()) XSync(dpy_, False);
        for (const auto & s : strokes) {
            if (s.shift && shift_) XTestFakeKeyEvent(dpy_, shift_, True, CurrentTime);
            XTestFakeKeyEvent(dpy_, s.code, True, CurrentTime);
            XTestFakeKeyEvent(dpy_, s.code, False, CurrentTime);
            if (s.shift && shift_) XTestFakeKeyEvent(dpy_, shift_, False, CurrentTime);
        }
        XSync(dpy_, False);
        std::sort(used_spares_.begin(), used_spares_.end());
        used_spares_.erase(std::unique(used_spares_.begin(), used_spares_.end()), used_spares_.end());
    }

    // The focused application's own window: the focus may sit on a child of it, so walk up to the
    // window that has a WM_CLASS.
    Window focused_client() {
        Window w = None;
        int revert = 0;
        XGetInputFocus(dpy_, &w, &revert);
        while (w != None && w != PointerRoot) {
            XClassHint hint{};
            if (XGetClassHint(dpy_, w, &hint)) {
                if (hint.res_name) XFree(hint.res_name);
                if (hint.res_class) XFree(hint.res_class);
                return w;
            }
            Window root = None, parent = None, *children = nullptr;
            unsigned n = 0;
            if (!XQueryTree(dpy_, w, &root, &parent, &children, &n)) break;
            if (children) XFree(children);
            if (parent == root) break;
            w = parent;
        }
        return None;
    }

    bool focused_is_terminal() {
        const Window w = focused_client();
        XClassHint hint{};
        if (w == None || !XGetClassHint(dpy_, w, &hint)) return false;
        const bool t = is_terminal_window(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return t;
    }

    // Waits until the focused client has handled everything sent so far: it answers a ping that
    // follows the keys on its connection. Without an answer, waits `fallback` instead.
    void settle(std::chrono::milliseconds fallback) {
        const Window w = focused_client();
        if (w == None || !speaks_ping(w)) {
            std::this_thread::sleep_for(fallback);
            return;
        }
        static std::atomic<long> next_token{1};
        const long token = next_token.fetch_add(1);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w;
        ev.xclient.message_type = wm_protocols_;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = static_cast<long>(net_wm_ping_);
        ev.xclient.data.l[1] = token;  // the time stamp field, echoed back
        ev.xclient.data.l[2] = static_cast<long>(w);
        XSendEvent(dpy_, w, False, NoEventMask, &ev);
        XFlush(dpy_);
        const auto deadline = std::chrono::steady_clock::now() + kPingLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            while (XPending(dpy_)) {
                XEvent in;
                XNextEvent(dpy_, &in);
                if (in.type == ClientMessage && in.xclient.message_type == wm_protocols_ &&
                    static_cast<Atom>(in.xclient.data.l[0]) == net_wm_ping_ && in.xclient.data.l[1] == token)
                    return;
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
    }

    bool speaks_ping(Window w) {
        Atom * protocols = nullptr;
        int n = 0;
        if (!XGetWMProtocols(dpy_, w, &protocols, &n)) return false;
        const bool yes = std::find(protocols, protocols + n, net_wm_ping_) != protocols + n;
        XFree(protocols);
        return yes;
    }

    Display * dpy_;
    int min_ = 8, max_ = 255, per_ = 0;
    KeyCode shift_ = 0;
    Atom wm_protocols_ = None, net_wm_ping_ = None;
    std::unordered_map<KeySym, Stroke> existing_;
    std::vector<unsigned> spare_;
    std::vector<unsigned> used_spares_;
};

}  // namespace

std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> open_xtest_keyboard() {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(std::string("无法连接 X 服务器"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
        XCloseDisplay(dpy);
        return std::unexpected(std::string("X 服务器不提供 XTEST 扩展"));
    }
    return std::make_unique<XTestKeyboard>(dpy);
}

bool is_terminal_window(std::string_view res_name, std::string_view res_class) {
    static constexpr std::string_view kKnown[] = {
        "xterm",     "uxterm",   "urxvt",     "rxvt",     "konsole",  "terminator", "tilix",  "alacritty",
        "kitty",     "st",       "st-256color", "wezterm", "org.wezfurlong.wezterm", "foot", "footclient",
        "sakura",    "guake",    "tilda",     "terminology", "eterm", "termite",    "kgx",    "org.gnome.console",
        "yakuake",   "ghostty",  "com.mitchellh.ghostty", "contour", "rio", "tabby", "hyper", "blackbox",
        "com.raggesilver.blackbox", "ptyxis", "org.gnome.ptyxis", "cool-retro-term", "zutty", "mlterm",
    };
    for (auto name : {text::ascii_lower(res_name), text::ascii_lower(res_class)}) {
        if (name.empty()) continue;
        if (name.find("terminal") != std::string::npos) return true;  // gnome-, xfce4-, mate-, lx-, q-, deepin-...
        for (auto k : kKnown)
            if (name == k) return true;
    }
    return false;
}

}  // namespace quorvel::platform::input

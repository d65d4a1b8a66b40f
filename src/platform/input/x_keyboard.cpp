// Typing and pasting with XTest. A character goes on the key that gives it in the active layout
// group, with or without Shift as the lock keys now require (Caps Lock flips letters, Shift flips
// them back); any other character is put on a spare keycode (one with no symbols) for the duration
// of the call. Clients look a keycode up when they handle the event, not when it was sent, so a
// spare keycode is only mapped again after a pause that lets them catch up.
//
// Text goes to the window that has the focus when the first text is typed. Keys go out in chunks;
// after each one the focused client answers a ping once it has handled them, and the focus is
// checked: a window that closed (or lost the focus) stops the typing, and the characters it had
// handled by then are what was delivered.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/input/synthetic_keyboard.h"
#include "platform/input/x_keymap.h"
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
// Characters sent between two checks that the focused window still takes them.
constexpr std::size_t kChunk = 48;

KeySym keysym_for(char32_t c) {
    if (c == U'\t') return XK_Tab;
    if (c == U'\n' || c == U'\r') return XK_Return;
    // Latin-1 keysyms are the code points themselves.
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000u | c);
}

struct Stroke {
    unsigned code;
    bool shift;
};

class XTestKeyboard final : public SyntheticKeyboard {
public:
    explicit XTestKeyboard(Display * dpy) : dpy_(dpy) {
        auto spares = xkeymap::spare_keycodes(dpy_);
        replay_ = xkeymap::replay_keycode(spares);
        for (auto code : spares)
            if (code != replay_) spare_.push_back(code);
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
            xkeymap::set_keys(dpy_, clear);
            XSync(dpy_, False);
        }
        XCloseDisplay(dpy_);
    }

    std::expected<void, std::string> type_text(std::string_view text) override {
        if (!text::is_valid_utf8(text)) return std::unexpected(std::string("文本不是有效的 UTF-8"));
        lost_.reset();
        wait_for_keys_up();
        // The window that has the focus once the keys are up takes the whole text.
        if (!targeted_) {
            target_ = focused_client();
            targeted_ = true;
        }
        if (!still_focused()) return lose(0);
        // The active group and the lock keys decide which key and level give a symbol.
        const auto reachable = reachable_keys();
        std::vector<Stroke> strokes;
        std::map<KeySym, unsigned> batch;  // spare keycodes mapped for the strokes not yet sent
        std::size_t next_spare = 0, delivered = 0;
        for (char32_t c : text::to_u32(text)) {
            const KeySym ks = keysym_for(c);
            if (auto it = reachable.find(ks); it != reachable.end()) {
                strokes.push_back(it->second);
                continue;
            }
            // A spare key holds both cases of a letter; Shift picks the other one than Caps Lock.
            KeySym lo = ks, up = ks;
            XConvertCase(ks, &lo, &up);
            const bool shift = lo != up && ((ks == up) != lock_on_);
            if (auto it = batch.find(lo); it != batch.end()) {
                strokes.push_back({it->second, shift});
                continue;
            }
            if (spare_.empty()) return std::unexpected(fmt::format("键盘映射中没有空闲键位，无法输入字符 U+{:04X}", static_cast<unsigned>(c)));
            if (next_spare == spare_.size()) {
                if (!send(batch, strokes, delivered)) return lose(delivered);
                settle(kSettle);
                batch.clear();
                strokes.clear();
                next_spare = 0;
            }
            const unsigned code = spare_[next_spare++];
            batch.emplace(lo, code);
            strokes.push_back({code, shift});
        }
        if (!send(batch, strokes, delivered)) return lose(delivered);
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

    std::expected<PasteTarget, std::string> paste_target() override {
        const Window w = focused_client();
        PasteTarget t;
        t.window = w;
        XClassHint hint{};
        if (w != None && XGetClassHint(dpy_, w, &hint)) {
            t.chord = paste_chord_for(hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : "");
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
        return t;
    }

    std::expected<void, std::string> paste(PasteChord chord) override {
        const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(dpy_, XK_v);
        const KeyCode insert = XKeysymToKeycode(dpy_, XK_Insert);
        std::vector<KeyCode> keys;  // pressed in this order, released in the other
        switch (chord) {
        case PasteChord::CtrlV: keys = {ctrl, v}; break;
        case PasteChord::CtrlShiftV: keys = {ctrl, shift_, v}; break;
        case PasteChord::ShiftInsert: keys = {shift_, insert}; break;
        }
        if (std::find(keys.begin(), keys.end(), KeyCode{0}) != keys.end())
            return std::unexpected(std::string("键盘映射中缺少粘贴快捷键所需的按键"));
        wait_for_keys_up();
        for (auto k : keys) XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        XSync(dpy_, False);
        return {};
    }

    std::optional<FocusLost> focus_lost() const override { return lost_; }

private:
    std::unexpected<std::string> lose(std::size_t delivered) {
        lost_ = FocusLost{delivered};
        return std::unexpected(std::string("焦点窗口已关闭或已切换"));
    }

    // Which key gives each symbol in the active group, with or without Shift, under the lock keys
    // as they are now. A symbol whose case a client might flip (Lock on, a key type that ignores
    // Lock) is left to the spare keycodes: clients differ in whether they capitalise it.
    std::unordered_map<KeySym, Stroke> reachable_keys() {
        std::unordered_map<KeySym, Stroke> out;
        XkbStateRec state{};
        XkbDescPtr xkb = XkbGetMap(dpy_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (!xkb || XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) {
            if (xkb) XkbFreeKeyboard(xkb, 0, True);
            return out;  // no XKB: every character goes through the spare keycodes
        }
        lock_on_ = (state.locked_mods & LockMask) != 0;
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code) {
            if (static_cast<unsigned>(code) == replay_) continue;  // the tap's, mapped only for a moment
            for (bool shift : {false, true}) {
                if (shift && !shift_) continue;
                const unsigned mods = state.locked_mods | (shift ? ShiftMask : 0u);
                unsigned consumed = 0;
                KeySym ks = NoSymbol;
                if (!XkbTranslateKeyCode(xkb, static_cast<KeyCode>(code), XkbBuildCoreState(mods, state.group), &consumed, &ks) ||
                    ks == NoSymbol)
                    continue;
                if ((mods & LockMask) && !(consumed & LockMask)) {
                    KeySym lo = NoSymbol, up = NoSymbol;
                    XConvertCase(ks, &lo, &up);
                    if (lo != up) continue;
                }
                out.try_emplace(ks, Stroke{static_cast<unsigned>(code), shift});
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        return out;
    }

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

    // Maps the batch's spare keycodes, then sends the strokes chunk by chunk. False when the focused
    // window went away; `delivered` counts the characters it had handled.
    bool send(const std::map<KeySym, unsigned> & batch, const std::vector<Stroke> & strokes, std::size_t & delivered) {
        std::vector<std::pair<unsigned, KeySym>> keys;
        for (const auto & [ks, code] : batch) {
            keys.emplace_back(code, ks);
            used_spares_.push_back(code);
        }
        std::sort(used_spares_.begin(), used_spares_.end());
        used_spares_.erase(std::unique(used_spares_.begin(), used_spares_.end()), used_spares_.end());
        xkeymap::set_keys(dpy_, keys);
        if (!batch.empty()) XSync(dpy_, False);
        for (std::size_t at = 0; at < strokes.size(); at += kChunk) {
            const auto end = std::min(strokes.size(), at + kChunk);
            for (std::size_t i = at; i < end; ++i) {
                const auto & s = strokes[i];
                if (s.shift && shift_) XTestFakeKeyEvent(dpy_, shift_, True, CurrentTime);
                XTestFakeKeyEvent(dpy_, s.code, True, CurrentTime);
                XTestFakeKeyEvent(dpy_, s.code, False, CurrentTime);
                if (s.shift && shift_) XTestFakeKeyEvent(dpy_, shift_, False, CurrentTime);
            }
            XSync(dpy_, False);
            if (!confirm()) return false;
            delivered += end - at;
        }
        return true;
    }

    // Whether the target took everything sent so far: it answered a ping (it handled the keys) or,
    // when it does not speak the protocol, it still has the focus after the server delivered them.
    bool confirm() {
        if (target_ == None) return true;
        if (!still_focused()) return false;
        if (!speaks_ping(target_)) return true;
        if (ping(target_)) return true;
        // No answer: closed meanwhile, or only busy.
        return still_focused();
    }

    bool still_focused() { return target_ == None || focused_client() == target_; }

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

    // Waits until the focused client has handled everything sent so far; without an answer, waits
    // `fallback` instead.
    void settle(std::chrono::milliseconds fallback) {
        const Window w = focused_client();
        if (w == None || !speaks_ping(w) || !ping(w)) std::this_thread::sleep_for(fallback);
    }

    // True once `w` answered a ping that follows the keys on its connection (within kPingLimit).
    bool ping(Window w) {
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
                    return true;
            }
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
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
    KeyCode shift_ = 0;
    Atom wm_protocols_ = None, net_wm_ping_ = None;
    Window target_ = None;
    bool targeted_ = false;
    unsigned replay_ = 0;
    bool lock_on_ = false;  // Caps Lock, as reachable_keys() last found it
    std::vector<unsigned> spare_;
    std::vector<unsigned> used_spares_;
    std::optional<FocusLost> lost_;
};

}  // namespace

std::string_view chord_name(PasteChord chord) {
    switch (chord) {
    case PasteChord::CtrlV: return "Ctrl+V";
    case PasteChord::CtrlShiftV: return "Ctrl+Shift+V";
    case PasteChord::ShiftInsert: return "Shift+Insert";
    }
    return "Ctrl+V";
}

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

PasteChord paste_chord_for(std::string_view res_name, std::string_view res_class) {
    // xterm and its kin bind neither Ctrl+V chord by default; Shift+Insert pastes there.
    static constexpr std::string_view kShiftInsert[] = {
        "xterm", "uxterm", "lxterm", "koi8rxterm", "urxvt", "urxvtc", "rxvt", "rxvt-unicode", "st", "st-256color",
        "eterm", "aterm", "mlterm", "zutty",
    };
    static constexpr std::string_view kCtrlShiftV[] = {
        "konsole",  "terminator", "tilix",  "alacritty", "kitty",   "wezterm", "org.wezfurlong.wezterm", "foot",
        "footclient", "sakura",   "guake",  "tilda",     "terminology", "termite", "kgx", "org.gnome.console",
        "yakuake",  "ghostty",    "com.mitchellh.ghostty", "contour", "rio", "tabby", "hyper", "blackbox",
        "com.raggesilver.blackbox", "ptyxis", "org.gnome.ptyxis", "cool-retro-term",
    };
    for (auto name : {text::ascii_lower(res_name), text::ascii_lower(res_class)}) {
        if (name.empty()) continue;
        for (auto k : kShiftInsert)
            if (name == k) return PasteChord::ShiftInsert;
    }
    for (auto name : {text::ascii_lower(res_name), text::ascii_lower(res_class)}) {
        if (name.empty()) continue;
        if (name.find("terminal") != std::string::npos) return PasteChord::CtrlShiftV;  // gnome-, xfce4-, mate-, lx-, q-, deepin-...
        for (auto k : kCtrlShiftV)
            if (name == k) return PasteChord::CtrlShiftV;
    }
    return PasteChord::CtrlV;
}

bool is_terminal_window(std::string_view res_name, std::string_view res_class) {
    return paste_chord_for(res_name, res_class) != PasteChord::CtrlV;
}

}  // namespace quorvel::platform::input

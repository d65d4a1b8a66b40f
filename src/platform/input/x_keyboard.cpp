// Typing and pasting with XTest. A character goes on the key that gives it in the active layout
// group, with or without Shift as the lock keys now require (Caps Lock flips letters, Shift flips
// them back); any other character is put on a spare keycode (one with no symbols) for the duration
// of the call. Clients look a keycode up when they handle the event, not when it was sent, so a
// spare keycode only takes a new symbol once the focused window showed it handled the keys before
// (it answered a ping). A window that answers no ping (xterm) cannot show that: a text that would
// need the spare keycodes twice is refused before anything is typed, and the caller pastes it.
//
// Text goes to the window that has the focus when the first text is typed. Keys go out in chunks,
// each while the server is grabbed: the focus and the user's keys are checked, the chunk is sent,
// and the keys are checked again, with no other client's request in between. A key the user holds
// (the hotkey of the next recording, whose grab would take our keys, or a modifier that would change
// them) pauses the typing until it is up; a key that went down while a chunk went out (the server
// still reads the keyboard while grabbed) stops the typing, since part of that chunk may have gone
// to the grab. After each chunk the focused client answers a ping once it has handled the keys, and
// the focus is checked again: a window that closed (or lost the focus) stops the typing, and only
// the chunks it had taken by then count as delivered.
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
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/input/spare_keycodes.h"
#include "platform/input/synthetic_keyboard.h"
#include "platform/input/x_keymap.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace quorvel::platform::input {

namespace {

using Clock = std::chrono::steady_clock;
using Why = PartialDelivery::Why;

// How long a client that answers no ping gets to handle the last keys before the spare keycodes
// are cleared; nothing waits for it but the owner's thread (or, without an owner, the caller).
constexpr auto kSettleBeforeClear = std::chrono::milliseconds(300);
// A client that speaks the ping protocol but is busy: a chunk counts once it still has the focus
// after this; before the spare keycodes change, it must have answered within kBarrierLimit.
constexpr auto kPingLimit = std::chrono::milliseconds(1000);
constexpr auto kBarrierLimit = std::chrono::milliseconds(5000);
// How long keys the user holds may pause the output: a hold-mode recording of the next text lasts
// as long as its key is down.
constexpr auto kKeysUpLimit = std::chrono::seconds(120);
constexpr auto kKeysUpPoll = std::chrono::milliseconds(10);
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

// Keys sent while the spare keycodes keep their symbols.
struct Batch {
    std::vector<std::pair<unsigned, KeySym>> remap;  // spare keycodes that take a symbol first
    bool reuses = false;  // it changes keycodes earlier keys used: the window must have handled those
    std::vector<Stroke> strokes;
};

struct Plan {
    std::vector<Batch> batches;
    std::optional<char32_t> unplaceable;  // needs a spare keycode, and there is none
    bool reuses() const {
        return std::any_of(batches.begin(), batches.end(), [](const Batch & b) { return b.reuses; });
    }
};

class XTestKeyboard final : public SyntheticKeyboard {
public:
    XTestKeyboard(Display * dpy, std::shared_ptr<SpareKeycodes> owner) : dpy_(dpy), owner_(std::move(owner)) {
        shift_ = XKeysymToKeycode(dpy_, XK_Shift_L);
        wm_protocols_ = XInternAtom(dpy_, "WM_PROTOCOLS", False);
        net_wm_ping_ = XInternAtom(dpy_, "_NET_WM_PING", False);
        // Ping answers go to the root window.
        XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureNotifyMask);
    }

    ~XTestKeyboard() override {
        if (!used_spares_.empty()) {
            const std::vector<unsigned> codes(used_spares_.begin(), used_spares_.end());
            const bool stopping = owner_ && owner_->stopped();
            if (!handled_ && !stopping && owner_ && lease_) {
                owner_->clear_later(codes, Clock::now() + kSettleBeforeClear, std::move(*lease_));
                lease_.reset();
            } else {
                if (!handled_ && !stopping) std::this_thread::sleep_for(kSettleBeforeClear);
                std::vector<std::pair<unsigned, KeySym>> clear;
                for (auto code : codes) clear.emplace_back(code, NoSymbol);
                xkeymap::set_keys(dpy_, clear);
                XSync(dpy_, False);
                if (owner_) owner_->cleared(codes);
            }
        }
        XCloseDisplay(dpy_);
    }

    std::expected<void, std::string> can_type(std::string_view text) override {
        if (!text::is_valid_utf8(text)) return std::unexpected(std::string("文本不是有效的 UTF-8"));
        if (!begin()) return std::unexpected(std::string("应用正在退出"));
        const Window w = targeted_ ? target_ : focused_client();
        const auto plan = make_plan(text::to_u32(text), reachable_keys());
        if (plan.unplaceable) return std::unexpected(no_spare(*plan.unplaceable));
        if (plan.reuses() && !(w != None && speaks_ping(w)))
            return std::unexpected(std::string("焦点窗口不回应 ping，无法确认它已收到每一批按键"));
        return {};
    }

    std::expected<void, std::string> type_text(std::string_view text) override {
        if (!text::is_valid_utf8(text)) return std::unexpected(std::string("文本不是有效的 UTF-8"));
        partial_.reset();
        if (!begin()) return interrupted(Why::Stopped, 0);
        if (auto why = choose_target()) return interrupted(*why, 0);
        const auto plan = make_plan(text::to_u32(text), reachable_keys());
        if (plan.unplaceable) return std::unexpected(no_spare(*plan.unplaceable));
        if (plan.reuses() && !(target_ != None && speaks_ping_))
            return std::unexpected(std::string("焦点窗口不回应 ping，无法确认它已收到每一批按键"));
        std::size_t delivered = 0;
        for (const auto & batch : plan.batches) {
            // The keys before must be handled before their keycodes mean something else.
            if (batch.reuses && !handled_) {
                if (auto why = confirm(kBarrierLimit)) return interrupted(*why, delivered);
                if (!handled_) return interrupted(Why::Unconfirmed, delivered);
            }
            bind(batch.remap);
            if (auto why = send(batch.strokes, delivered)) return interrupted(*why, delivered);
        }
        return {};
    }

    std::expected<void, std::string> press_key(Key key) override {
        const KeyCode code = XKeysymToKeycode(dpy_, key == Key::Tab ? XK_Tab : XK_Return);
        if (code == 0) return std::unexpected(std::string(key == Key::Tab ? "键盘映射中没有 Tab 键" : "键盘映射中没有 Enter 键"));
        partial_.reset();
        if (!begin()) return interrupted(Why::Stopped, 0);
        if (auto why = choose_target()) return interrupted(*why, 0);
        std::size_t delivered = 0;
        if (auto why = send({{code, false}}, delivered)) return interrupted(*why, 0);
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

    std::expected<void, std::string> paste(const PasteTarget & target) override {
        const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
        const KeyCode v = XKeysymToKeycode(dpy_, XK_v);
        const KeyCode insert = XKeysymToKeycode(dpy_, XK_Insert);
        std::vector<KeyCode> keys;  // pressed in this order, released in the other
        switch (target.chord) {
        case PasteChord::CtrlV: keys = {ctrl, v}; break;
        case PasteChord::CtrlShiftV: keys = {ctrl, shift_, v}; break;
        case PasteChord::ShiftInsert: keys = {shift_, insert}; break;
        }
        if (std::find(keys.begin(), keys.end(), KeyCode{0}) != keys.end())
            return std::unexpected(std::string("键盘映射中缺少粘贴快捷键所需的按键"));
        if (!begin()) return std::unexpected(std::string("应用正在退出"));
        // The chord was chosen for this window: it goes there or nowhere.
        target_ = static_cast<Window>(target.window);
        targeted_ = true;
        const auto why = deliver([&] {
            for (auto k : keys) XTestFakeKeyEvent(dpy_, k, True, CurrentTime);
            for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        });
        if (!why) return {};
        switch (*why) {
        case Why::FocusLost: return std::unexpected(std::string("焦点已移到另一个窗口，未发送粘贴快捷键"));
        case Why::KeysHeld: return std::unexpected(std::string("按键长时间未松开，未发送粘贴快捷键"));
        case Why::KeyPressed: return std::unexpected(std::string("发送粘贴快捷键时有按键被按下"));
        case Why::Stopped: return std::unexpected(std::string("应用正在退出"));
        case Why::Unconfirmed: break;
        }
        return std::unexpected(std::string("粘贴快捷键未能确认"));
    }

    std::optional<PartialDelivery> partial_delivery() const override { return partial_; }

private:
    std::unexpected<std::string> interrupted(Why why, std::size_t delivered) {
        partial_ = PartialDelivery{why, delivered};
        switch (why) {
        case Why::FocusLost: return std::unexpected(std::string("焦点窗口已关闭或已切换"));
        case Why::KeysHeld: return std::unexpected(std::string("按键长时间未松开"));
        case Why::KeyPressed: return std::unexpected(std::string("输入时有按键被按下"));
        case Why::Unconfirmed: return std::unexpected(std::string("焦点窗口没有确认收到按键"));
        case Why::Stopped: break;
        }
        return std::unexpected(std::string("应用正在退出"));
    }

    static std::string no_spare(char32_t c) {
        return fmt::format("键盘映射中没有空闲键位，无法输入字符 U+{:04X}", static_cast<unsigned>(c));
    }

    // The lease (with an owner) and the spare keycodes, at the first use. False: the program quits.
    bool begin() {
        if (begun_) return true;
        if (owner_) {
            lease_ = owner_->acquire();
            if (!lease_) return false;
            (void)owner_->recover();  // keycodes an earlier run left are spare again
        }
        auto spares = xkeymap::spare_keycodes(dpy_);
        replay_ = xkeymap::replay_keycode(spares);
        for (auto code : spares)
            if (code != replay_) spare_.push_back(code);
        begun_ = true;
        return true;
    }

    // The window that has the focus once the keys are up takes the whole text.
    std::optional<Why> choose_target() {
        if (targeted_) return std::nullopt;
        if (auto why = wait_for_keys_up()) return why;
        target_ = focused_client();
        speaks_ping_ = target_ != None && speaks_ping(target_);
        targeted_ = true;
        return std::nullopt;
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

    // Splits the strokes of `chars` into batches by the symbols the spare keycodes must take: the
    // first batch uses the ones free now (a spare still holding a symbol of an earlier text of this
    // keyboard is used again for it), each later one maps them all anew.
    Plan make_plan(const std::u32string & chars, const std::unordered_map<KeySym, Stroke> & reachable) const {
        Plan plan;
        Batch cur;
        std::map<KeySym, unsigned> on_spare;
        std::deque<unsigned> free;
        for (const auto & [code, ks] : mapped_) on_spare[ks] = code;
        for (auto code : spare_)
            if (!mapped_.contains(code)) free.push_back(code);
        for (char32_t c : chars) {
            const KeySym ks = keysym_for(c);
            if (auto it = reachable.find(ks); it != reachable.end()) {
                cur.strokes.push_back(it->second);
                continue;
            }
            // A spare key holds both cases of a letter; Shift picks the other one than Caps Lock.
            KeySym lo = ks, up = ks;
            XConvertCase(ks, &lo, &up);
            const bool shift = lo != up && ((ks == up) != lock_on_);
            if (auto it = on_spare.find(lo); it != on_spare.end()) {
                cur.strokes.push_back({it->second, shift});
                continue;
            }
            if (spare_.empty()) {
                plan.unplaceable = c;
                return plan;
            }
            if (free.empty()) {
                plan.batches.push_back(std::move(cur));
                cur = Batch{};
                cur.reuses = true;
                on_spare.clear();
                free.assign(spare_.begin(), spare_.end());
            }
            const unsigned code = free.front();
            free.pop_front();
            on_spare.emplace(lo, code);
            cur.remap.emplace_back(code, lo);
            cur.strokes.push_back({code, shift});
        }
        plan.batches.push_back(std::move(cur));
        return plan;
    }

    // Gives the batch's spare keycodes their symbols, noted first with the owner.
    void bind(const std::vector<std::pair<unsigned, KeySym>> & keys) {
        if (keys.empty()) return;
        std::vector<std::pair<unsigned, std::uint32_t>> note;
        for (const auto & [code, ks] : keys) {
            note.emplace_back(code, static_cast<std::uint32_t>(ks));
            used_spares_.insert(code);
            mapped_[code] = ks;
        }
        if (owner_) owner_->binding(note);
        xkeymap::set_keys(dpy_, keys);
        XSync(dpy_, False);
    }

    bool keys_down() {
        std::array<char, 32> keys{};
        XQueryKeymap(dpy_, keys.data());
        return std::any_of(keys.begin(), keys.end(), [](char k) { return k != 0; });
    }

    bool stopped() const { return owner_ && owner_->stopped(); }

    // Waits, bounded, until the user lets go of every key.
    std::optional<Why> wait_for_keys_up() {
        const auto deadline = Clock::now() + kKeysUpLimit;
        for (;;) {
            if (stopped()) return Why::Stopped;
            if (!keys_down()) return std::nullopt;
            if (Clock::now() >= deadline) return Why::KeysHeld;
            std::this_thread::sleep_for(kKeysUpPoll);
        }
    }

    // Sends the events `emit` makes while the server is grabbed, once every key is up and the target
    // still has the focus. None: sent and nothing came between.
    template <class Emit> std::optional<Why> deliver(Emit emit) {
        const auto deadline = Clock::now() + kKeysUpLimit;
        for (;;) {
            if (stopped()) return Why::Stopped;
            if (!keys_down()) {
                XGrabServer(dpy_);
                if (!keys_down()) {
                    std::optional<Why> why;
                    if (!still_focused()) {
                        why = Why::FocusLost;
                    } else {
                        emit();
                        if (keys_down()) why = Why::KeyPressed;
                    }
                    XUngrabServer(dpy_);
                    XSync(dpy_, False);
                    return why;
                }
                XUngrabServer(dpy_);
                XFlush(dpy_);
            }
            if (Clock::now() >= deadline) return Why::KeysHeld;
            std::this_thread::sleep_for(kKeysUpPoll);
        }
    }

    // Sends the strokes chunk by chunk; `delivered` counts the characters of the chunks the target
    // surely took. None: all of them.
    std::optional<Why> send(const std::vector<Stroke> & strokes, std::size_t & delivered) {
        for (std::size_t at = 0; at < strokes.size(); at += kChunk) {
            const std::span<const Stroke> chunk(strokes.data() + at, std::min(kChunk, strokes.size() - at));
            if (auto why = deliver([&] {
                    for (const auto & s : chunk) {
                        if (s.shift && shift_) XTestFakeKeyEvent(dpy_, shift_, True, CurrentTime);
                        XTestFakeKeyEvent(dpy_, s.code, True, CurrentTime);
                        XTestFakeKeyEvent(dpy_, s.code, False, CurrentTime);
                        if (s.shift && shift_) XTestFakeKeyEvent(dpy_, shift_, False, CurrentTime);
                    }
                }))
                return why;
            handled_ = false;
            if (auto why = confirm(kPingLimit)) return why;
            delivered += chunk.size();
        }
        return std::nullopt;
    }

    // Whether the target took everything sent so far: it still has the focus after it answered a
    // ping (a window that closes answers its ping too, after its last key) or, when it does not speak
    // the protocol or is busy, after the server delivered them. Sets handled_ when it answered.
    std::optional<Why> confirm(std::chrono::milliseconds limit) {
        if (target_ == None) return std::nullopt;
        if (!still_focused()) return Why::FocusLost;
        if (!speaks_ping_) return std::nullopt;
        const bool answered = ping(target_, limit);
        if (!still_focused()) return Why::FocusLost;
        if (answered) handled_ = true;
        return std::nullopt;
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

    // True once `w` answered a ping that follows the keys on its connection (within `limit`).
    bool ping(Window w, std::chrono::milliseconds limit) {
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
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            while (XPending(dpy_)) {
                XEvent in;
                XNextEvent(dpy_, &in);
                if (in.type == ClientMessage && in.xclient.message_type == wm_protocols_ &&
                    static_cast<Atom>(in.xclient.data.l[0]) == net_wm_ping_ && in.xclient.data.l[1] == token)
                    return true;
            }
            if (stopped()) return false;
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 10);
        }
        return false;
    }

    // Only a window that lists the protocol gets a ping: xterm closes on any WM_PROTOCOLS message.
    bool speaks_ping(Window w) {
        Atom * protocols = nullptr;
        int n = 0;
        if (!XGetWMProtocols(dpy_, w, &protocols, &n)) return false;
        const bool yes = std::find(protocols, protocols + n, net_wm_ping_) != protocols + n;
        XFree(protocols);
        return yes;
    }

    Display * dpy_;
    std::shared_ptr<SpareKeycodes> owner_;
    std::optional<SpareKeycodes::Lease> lease_;
    bool begun_ = false;
    KeyCode shift_ = 0;
    Atom wm_protocols_ = None, net_wm_ping_ = None;
    Window target_ = None;
    bool targeted_ = false;
    bool speaks_ping_ = false;
    // The target answered a ping after the last keys sent: it has handled every one of them.
    bool handled_ = true;
    unsigned replay_ = 0;
    bool lock_on_ = false;  // Caps Lock, as reachable_keys() last found it
    std::vector<unsigned> spare_;
    std::map<unsigned, KeySym> mapped_;  // what this keyboard's spare keycodes carry now
    std::set<unsigned> used_spares_;
    std::optional<PartialDelivery> partial_;
};

std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> open_keyboard(std::shared_ptr<SpareKeycodes> owner) {
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) return std::unexpected(std::string("无法连接 X 服务器"));
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
        XCloseDisplay(dpy);
        return std::unexpected(std::string("X 服务器不提供 XTEST 扩展"));
    }
    return std::make_unique<XTestKeyboard>(dpy, std::move(owner));
}

}  // namespace

std::string_view chord_name(PasteChord chord) {
    switch (chord) {
    case PasteChord::CtrlV: return "Ctrl+V";
    case PasteChord::CtrlShiftV: return "Ctrl+Shift+V";
    case PasteChord::ShiftInsert: return "Shift+Insert";
    }
    return "Ctrl+V";
}

std::expected<std::unique_ptr<SyntheticKeyboard>, std::string> open_xtest_keyboard() { return open_keyboard(nullptr); }

KeyboardFactory xtest_keyboard_factory(std::shared_ptr<SpareKeycodes> spares) {
    return [spares = std::move(spares)] { return open_keyboard(spares); };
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

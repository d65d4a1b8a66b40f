// Global shortcuts: passive key grabs on the root window. A grab is made once for each state of
// the lock keys (Caps Lock, Num Lock), since X matches the modifier state exactly.
#include <gdk/gdkx.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>

#include <fmt/format.h>

#include "platform/shell/gtk/shell_state.h"

namespace quorvel::platform::shell {

namespace {

// These are the modifiers a shortcut may use. Masking an event's state with them drops the lock
// keys and the mouse buttons, so neither can spoil the comparison in the filter.
constexpr unsigned kRelevant = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

Display * xdisplay() { return gdk_x11_display_get_xdisplay(gdk_display_get_default()); }

unsigned num_lock_mask(Display * dpy) {
    unsigned mask = 0;
    const KeyCode nl = XKeysymToKeycode(dpy, XK_Num_Lock);
    XModifierKeymap * map = XGetModifierMapping(dpy);
    if (!map) return Mod2Mask;
    // The map has eight rows of max_keypermod keycodes, and row m stands for modifier bit 1 << m:
    // Num Lock found in row 4 gives 16, which is Mod2Mask. Unused slots hold 0, so a keyboard
    // without Num Lock (nl == 0) must not be compared with them.
    for (int m = 0; m < 8; ++m)
        for (int k = 0; k < map->max_keypermod; ++k)
            if (nl && map->modifiermap[m * map->max_keypermod + k] == nl) mask = 1u << m;
    XFreeModifiermap(map);
    return mask ? mask : Mod2Mask;
}

// Installed without a window, so GDK passes every X event through here before its own handling.
// Only key events reported on the root window are looked at, and one that belongs to a shortcut is
// removed so that GDK does not process it again.
GdkFilterReturn filter(GdkXEvent * xevent, GdkEvent *, gpointer data) {
    auto * self = static_cast<X11Shortcuts *>(data);
    auto * ev = static_cast<XEvent *>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    if (ev->xkey.window != DefaultRootWindow(ev->xkey.display)) return GDK_FILTER_CONTINUE;
    // With Num Lock on Mod2, Ctrl plus a key arrives as state 0x14; the mask leaves 0x4, equal to
    // ControlMask.
    const unsigned mods = ev->xkey.state & kRelevant;
    for (auto & item : self->items) {
        if (item.keycode != ev->xkey.keycode) continue;
        if (ev->type == KeyPress) {
            if (mods != item.accel.modifiers || item.down) continue;  // auto-repeat sends more presses
            item.down = true;
            // The handler runs from a copy, and the loop is left right after it: a handler that
            // unregisters its own shortcut erases this item, which would destroy the function
            // being run and invalidate the iteration.
            auto handler = item.handler;
            handler(ShortcutState::Pressed);
            return GDK_FILTER_REMOVE;
        }
        // The modifiers may already be up when the main key is released: match the key alone.
        if (!item.down) continue;
        item.down = false;
        auto handler = item.handler;
        handler(ShortcutState::Released);
        return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
}

}  // namespace

X11Shortcuts::~X11Shortcuts() {
    // GDK finds the filter by the same function and data pointer it was added with. Left in place,
    // it would be called with a dangling pointer.
    if (filter_installed) gdk_window_remove_filter(nullptr, filter, this);
}

Result<void> X11Shortcuts::grab(const Item & item, bool on) {
    auto * display = gdk_display_get_default();
    Display * dpy = xdisplay();
    const Window root = DefaultRootWindow(dpy);
    // X reports a refused grab later, as an error event, not through a return value. The trap
    // keeps that error from ending the program, and popping it waits for the server, so the code
    // covers all requests of the loop.
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : lock_masks) {
        if (on) XGrabKey(dpy, static_cast<int>(item.keycode), item.accel.modifiers | extra, root, False, GrabModeAsync,
                         GrabModeAsync);
        else XUngrabKey(dpy, static_cast<int>(item.keycode), item.accel.modifiers | extra, root);
    }
    const int error = gdk_x11_display_error_trap_pop(display);
    if (error == 0) return {};
    if (on) {  // undo the grabs that did succeed
        gdk_x11_display_error_trap_push(display);
        // Releasing a combination that was not grabbed does nothing, so there is no need to know
        // which of them failed.
        for (unsigned extra : lock_masks) XUngrabKey(dpy, static_cast<int>(item.keycode), item.accel.modifiers | extra, root);
        gdk_x11_display_error_trap_pop_ignored(display);
    }
    // BadAccess is X's answer when another client already holds the same key and modifiers.
    if (error == BadAccess) return std::unexpected(std::string("快捷键已被其他程序占用"));
    return std::unexpected(fmt::format("注册快捷键失败: X11 错误 {}", error));
}

Result<void> X11Shortcuts::register_shortcut(const Accelerator & accel, std::function<void(ShortcutState)> handler) {
    return on_main(s_.main, [&]() -> Result<void> {
        if (accel.modifiers & ~kRelevant) return std::unexpected(std::string("快捷键修饰键无效"));
        if (is_registered(accel)) return std::unexpected(std::string("快捷键已注册"));
        Display * dpy = xdisplay();
        if (!filter_installed) {
            const unsigned num = num_lock_mask(dpy);
            // No lock, Caps Lock, Num Lock and both: 0, 2, 16 and 18 when Num Lock is Mod2. Set
            // before the first grab and kept, so that ungrabbing uses the masks the grab was made
            // with.
            lock_masks[0] = 0, lock_masks[1] = LockMask, lock_masks[2] = num, lock_masks[3] = LockMask | num;
            // Without this a held key would report release/press pairs while it auto-repeats.
            Bool supported = False;
            XkbSetDetectableAutoRepeat(dpy, True, &supported);
            gdk_window_add_filter(nullptr, filter, this);
            filter_installed = true;
        }
        const KeyCode code = XKeysymToKeycode(dpy, accel.keysym);
        if (code == 0) return std::unexpected(fmt::format("键盘上没有该按键: keysym={:#x}", accel.keysym));
        Item item{accel, code, std::move(handler), false};
        if (auto r = grab(item, true); !r) return r;
        // Stored only after the grab succeeded, so a failure leaves the list as it was.
        items.push_back(std::move(item));
        return {};
    });
}

Result<void> X11Shortcuts::unregister(const Accelerator & accel) {
    return on_main(s_.main, [&]() -> Result<void> {
        auto it = std::find_if(items.begin(), items.end(), [&](const Item & i) { return i.accel == accel; });
        if (it == items.end()) return std::unexpected(std::string("快捷键未注册"));
        // The grab is released while the item still exists. The item is then dropped even if X
        // reported an error, and the caller gets that error.
        auto r = grab(*it, false);
        items.erase(it);
        return r;
    });
}

void X11Shortcuts::unregister_all() {
    on_main(s_.main, [&] {
        for (const auto & item : items) (void)grab(item, false);
        items.clear();
    });
}

bool X11Shortcuts::is_registered(const Accelerator & accel) const {
    return on_main(s_.main, [&] {
        return std::any_of(items.begin(), items.end(), [&](const Item & i) { return i.accel == accel; });
    });
}

}  // namespace quorvel::platform::shell

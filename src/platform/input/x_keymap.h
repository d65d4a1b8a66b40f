#pragma once
// Keymap work shared by the synthetic keyboard and the input tap (X11 with XKB): the spare
// keycodes (keys without symbols) they borrow, and the changes that put symbols on them.
//
// Every keymap change makes each client reload its keymap, so a batch of keys changes in one
// request. The highest spare keycode is kept for the tap, which plays a key again through it;
// the keyboard types through the others.
#include <X11/Xlib.h>

#include <utility>
#include <vector>

namespace quorvel::platform::input::xkeymap {

// Keycodes that carry no symbols in any group, lowest first.
std::vector<unsigned> spare_keycodes(Display * dpy);

// The spare keycode the input tap uses (0: none); the keyboard leaves it alone.
unsigned replay_keycode(const std::vector<unsigned> & spares);

// Puts one symbol on each keycode (NoSymbol: clears it), in one request: an ALPHABETIC key with the
// symbol's lower case on the first level and its upper case on the second, as a layout's letter
// keys are. Clients then treat Shift and Caps Lock on it as on any letter (a key with one case on
// both levels gets capitalised under Caps Lock by some of them).
void set_keys(Display * dpy, const std::vector<std::pair<unsigned, KeySym>> & keys);

// Gives keycode `to` the groups, types and symbols of `from`: a client reads the same symbols off
// it with the same modifiers. False when the server's keymap cannot be read or changed.
bool copy_key(Display * dpy, unsigned from, unsigned to);

}  // namespace quorvel::platform::input::xkeymap

/*
 * Finds keycodes without symbols and rewrites single keys of the server's keymap. Lookup and
 * changes try XKB first: they fetch a client-side copy of the map, read or edit it, send back just
 * the changed range of keys and free the copy. When XKB gives no map, finding and setting keys
 * fall back to the core protocol, while copying a key reports failure. Nothing is cached between
 * calls, so a list of spares is only as fresh as the call that made it.
 */
#include "platform/input/x_keymap.h"

#include <X11/XKBlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <array>

namespace quorvel::platform::input::xkeymap {

std::vector<unsigned> spare_keycodes(Display * dpy) {
    std::vector<unsigned> out;
    if (XkbDescPtr xkb = XkbGetMap(dpy, XkbKeySymsMask, XkbUseCoreKbd)) {
        for (int code = xkb->min_key_code; code <= xkb->max_key_code; ++code)
            if (XkbKeyNumGroups(xkb, code) == 0 || XkbKeyNumSyms(xkb, code) == 0) out.push_back(static_cast<unsigned>(code));
        XkbFreeKeyboard(xkb, 0, True);
        return out;
    }
    int min = 8, max = 255, per = 0;
    XDisplayKeycodes(dpy, &min, &max);
    KeySym * map = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
    // The core reply is one flat table with `per` symbols for each keycode: with min 8 and per 4,
    // the row of keycode 10 starts at entry 8. A failed request leaves map null, and the result
    // stays empty.
    for (int code = min; map && code <= max; ++code) {
        const KeySym * row = map + (code - min) * per;
        if (std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; })) out.push_back(static_cast<unsigned>(code));
    }
    if (map) XFree(map);
    return out;
}

// The list is in ascending order, so its last entry is the highest. 0 can stand for none because X
// keycodes start at 8.
unsigned replay_keycode(const std::vector<unsigned> & spares) { return spares.empty() ? 0 : spares.back(); }

void set_keys(Display * dpy, const std::vector<std::pair<unsigned, KeySym>> & keys) {
    if (keys.empty()) return;
    if (XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd)) {
        XkbMapChangesRec changes{};
        unsigned lo = 255, hi = 0;
        bool ok = true;
        for (const auto & [code, ks] : keys) {
            lo = std::min(lo, code);
            hi = std::max(hi, code);
            int types[XkbNumKbdGroups] = {XkbAlphabeticIndex};
            // Zero groups take the symbols off the key, so a NoSymbol entry needs no symbol writes
            // below.
            const int groups = ks == NoSymbol ? 0 : 1;
            ok &= XkbChangeTypesOfKey(xkb, static_cast<int>(code), groups, XkbGroup1Mask, types, &changes) == Success;
            if (ok && groups) {
                KeySym lo = ks, up = ks;
                // A symbol without case comes back unchanged in both, so both levels then hold it.
                XConvertCase(ks, &lo, &up);
                XkbKeySymsPtr(xkb, code)[0] = lo;
                XkbKeySymsPtr(xkb, code)[1] = up;
            }
        }
        if (ok) {
            // One request for the whole range; the keys between keep what the server holds.
            changes.changed |= XkbKeySymsMask;
            // Keycodes 240 and 243 give first 240 and count 4.
            changes.first_key_sym = static_cast<KeyCode>(lo);
            changes.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
            ok = XkbChangeMap(dpy, xkb, &changes);
        }
        XkbFreeKeyboard(xkb, 0, True);
        if (ok) return;
    }
    for (const auto & [code, ks] : keys) {  // no XKB: one core request per key
        std::array<KeySym, 2> syms{ks, ks};
        XConvertCase(ks, &syms[0], &syms[1]);
        XChangeKeyboardMapping(dpy, static_cast<int>(code), 2, syms.data(), 1);
    }
}

bool copy_key(Display * dpy, unsigned from, unsigned to) {
    XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return false;
    const int groups = XkbKeyNumGroups(xkb, from);
    bool ok = groups > 0;
    XkbMapChangesRec changes{};
    if (ok) {
        int types[XkbNumKbdGroups] = {};
        for (int g = 0; g < groups; ++g) types[g] = XkbKeyKeyTypeIndex(xkb, from, g);
        // One mask bit for each group to retype: two groups give 0b11.
        ok = XkbChangeTypesOfKey(xkb, static_cast<int>(to), groups, (1 << groups) - 1, types, &changes) == Success;
    }
    if (ok) {
        // The symbol table may have moved: every entry is looked up after the change.
        for (int g = 0; g < groups; ++g)
            for (int level = 0; level < XkbKeyGroupWidth(xkb, from, g); ++level)
                XkbKeySymEntry(xkb, to, level, g) = XkbKeySymEntry(xkb, from, level, g);
        // Besides the group count, this byte says what happens to a group number beyond the key's
        // last one.
        xkb->map->key_sym_map[to].group_info = xkb->map->key_sym_map[from].group_info;
        changes.changed |= XkbKeySymsMask;
        changes.first_key_sym = static_cast<KeyCode>(to);
        changes.num_key_syms = 1;
        ok = XkbChangeMap(dpy, xkb, &changes);
    }
    XkbFreeKeyboard(xkb, 0, True);
    return ok;
}

}  // namespace quorvel::platform::input::xkeymap

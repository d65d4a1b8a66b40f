/*
 * Opens a short-lived connection to the default X display, asks the server for two extensions by
 * name and reports the result; without a connection both stay false.
 */
#include "platform/system/x11_probe.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace quorvel::platform::system {

X11Extensions probe_x11_extensions() {
    X11Extensions out;
    Display * dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        const char * name = std::getenv("DISPLAY");
        out.error = std::string("无法连接 X 显示 ") + (name && *name ? name : "(DISPLAY 未设置)");
        return out;
    }
    out.connected = true;
    // XQueryExtension needs somewhere to store these codes, but only its return value is used.
    int opcode = 0, event = 0, error = 0;
    out.xtest = XQueryExtension(dpy, "XTEST", &opcode, &event, &error);
    out.record = XQueryExtension(dpy, "RECORD", &opcode, &event, &error);
    XCloseDisplay(dpy);
    return out;
}

}  // namespace quorvel::platform::system

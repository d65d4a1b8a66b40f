#pragma once
// Whether this process can reach an X display, and which input extensions it offers: XTEST (keys
// and clicks made by a program) and RECORD (watching the keyboard of every application).
#include <string>

namespace quorvel::platform::system {

struct X11Extensions {
    bool connected = false;
    std::string error;  // why no display could be opened
    bool xtest = false;
    bool record = false;
};

// Opens $DISPLAY for the question and closes it again.
X11Extensions probe_x11_extensions();

}  // namespace quorvel::platform::system

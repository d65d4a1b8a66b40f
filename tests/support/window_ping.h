#pragma once
// Whether a program's windows still answer, measured the way a window manager does it: a
// _NET_WM_PING to the window, and the time until the program's main loop sends it back. A toolkit
// answers the ping from its main loop, so a main thread that waits on anything shows here.
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace quorvel::test {

// Pings `window` every `period` from a thread of its own until stop(); the longest wait for an
// answer counts the one still outstanding at the end.
class WindowPinger {
public:
    explicit WindowPinger(unsigned long window, std::chrono::milliseconds period = std::chrono::milliseconds(100))
        : window_(window), period_(period), thread_([this] { run(); }) {}
    ~WindowPinger() { stop(); }
    WindowPinger(const WindowPinger &) = delete;
    WindowPinger & operator=(const WindowPinger &) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::milliseconds longest() const {
        std::lock_guard lock(mu_);
        return longest_;
    }
    int answered() const { return answered_.load(); }
    bool connected() const { return connected_.load(); }

private:
    using Clock = std::chrono::steady_clock;

    void note(std::chrono::milliseconds waited) {
        std::lock_guard lock(mu_);
        longest_ = std::max(longest_, waited);
    }

    void run() {
        Display * dpy = XOpenDisplay(nullptr);
        if (!dpy) return;
        connected_ = true;
        // The answer goes to the root window, as the protocol has it.
        XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);
        const Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
        const Atom ping = XInternAtom(dpy, "_NET_WM_PING", False);
        long token = 0;
        while (!stop_) {
            ++token;
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = window_;
            ev.xclient.message_type = protocols;
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(ping);
            ev.xclient.data.l[1] = token;  // the time stamp field, sent back as it is
            ev.xclient.data.l[2] = static_cast<long>(window_);
            XSendEvent(dpy, window_, False, NoEventMask, &ev);
            XFlush(dpy);
            const auto sent = Clock::now();
            bool back = false;
            while (!back && !stop_) {
                while (!back && XPending(dpy)) {
                    XEvent in;
                    XNextEvent(dpy, &in);
                    back = in.type == ClientMessage && in.xclient.message_type == protocols &&
                           static_cast<Atom>(in.xclient.data.l[0]) == ping && in.xclient.data.l[1] == token;
                }
                note(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
                if (back) break;
                pollfd p{ConnectionNumber(dpy), POLLIN, 0};
                ::poll(&p, 1, 10);
            }
            if (back) ++answered_;
            std::this_thread::sleep_until(sent + period_);
        }
        XCloseDisplay(dpy);
    }

    unsigned long window_;
    std::chrono::milliseconds period_;
    mutable std::mutex mu_;
    std::chrono::milliseconds longest_{0};
    std::atomic<int> answered_{0};
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quorvel::test

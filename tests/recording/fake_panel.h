/*
 * Stands in for the panel windows: the session's calls go in through the overrides, and a test
 * reads the results through accessors that return copies. One mutex guards both sides, so the
 * calls may come from another thread.
 */
#pragma once
// A panel that records what the session asked of it.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "recording/panel_windows.h"

namespace quorvel::recording::testing {

class FakePanelWindows final : public PanelWindows {
public:
    void show_floating_ball(double width) override {
        std::lock_guard l(mu_);
        // Stores the computed placement, not the raw width, so changing monitor affects later
        // shows only.
        shows.push_back(panel_placement(width, monitor));
        visible = true;
    }
    void hide_floating_ball() override {
        std::lock_guard l(mu_);
        // Counts every call, even when the panel is already hidden.
        ++hides;
        visible = false;
    }
    bool widget_exists() override {
        std::lock_guard l(mu_);
        return widget;
    }

    std::vector<PanelPlacement> shown() const {
        std::lock_guard l(mu_);
        return shows;
    }
    int hidden() const {
        std::lock_guard l(mu_);
        return hides;
    }
    bool is_visible() const {
        std::lock_guard l(mu_);
        return visible;
    }

    // Tests set these two fields directly, without the lock, so set them before another thread
    // uses the panel.
    std::optional<platform::shell::Monitor> monitor = platform::shell::Monitor{2.0, 0, 0, 2880, 1800};
    bool widget = true;

private:
    mutable std::mutex mu_;
    std::vector<PanelPlacement> shows;
    int hides = 0;
    bool visible = false;
};

}  // namespace quorvel::recording::testing

#pragma once
// The labels of the app's windows: how the shell, the pages and every module name them.

namespace quorvel::window {

inline constexpr const char * kWidget = "widget";
inline constexpr const char * kSettings = "settings";
inline constexpr const char * kOnboarding = "onboarding";
inline constexpr const char * kFloatingBall = "floating_ball";

}  // namespace quorvel::window

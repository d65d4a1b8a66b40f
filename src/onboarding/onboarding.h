#pragma once
// complete_onboarding: the presence of ui_settings.json marks onboarding as done. The command
// creates the file with the default settings when it is missing (never overwriting stored
// settings) and closes the onboarding window: the finished tour's window and its page process go
// (a later tour builds them anew).
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ipc/command.h"
#include "runtime/runtime.h"

namespace quorvel::onboarding {

struct OnboardingDeps {
    // The path of ui_settings.json (creating the data directory), or the resolver's error text.
    std::function<std::expected<std::filesystem::path, std::string>()> ui_settings_path;
    // Writes the default settings, or the save's error text.
    std::function<std::expected<void, std::string>()> save_default_ui_settings;
    // Closes (destroys) the onboarding window; false when there is none.
    std::function<bool()> close_onboarding_window;
    // Runs once onboarding is complete (on the blocking pool); may be empty.
    std::function<void()> after_completion;
    runtime::Runtime & runtime;
};

// The command's work, synchronous (file I/O): null, or the error text.
std::expected<void, std::string> complete_onboarding(const OnboardingDeps & deps);

std::vector<ipc::CommandSpec> onboarding_command_specs(OnboardingDeps deps);

}  // namespace quorvel::onboarding

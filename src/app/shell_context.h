#pragma once
// What the shell is built from: the application's name, version and identifier, the declared
// `widget` window, the front-end assets with their script hashes, the default window icon and the
// access authority of the plug-in calls. Built once at start-up on a thread of its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/shell/assets.h"
#include "platform/shell/shell_api.h"
#include "shell_context/capability.h"
#include "shell_context/context.h"

namespace quorvel::app {

struct ShellContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    platform::shell::WindowOptions widget;
    std::shared_ptr<platform::shell::AssetSource> assets;
    std::span<const platform::shell::ScriptHash> script_hashes;
    shell_context::DeclaredContext declared;
    std::shared_ptr<const shell_context::Authority> authority;
};

ShellContext generate_context();

// The front end compiled into the program: the front end's build output when it was built, else
// the small built-in page (shell/builtin_web).
std::span<const platform::shell::EmbeddedAsset> front_end_assets();
std::span<const platform::shell::ScriptHash> front_end_script_hashes();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `build` on a new thread with a stack of `stack_bytes` and waits for it. The process ends
// when the thread cannot be created ("unable to create thread with 8MiB stack", exit code 1) or
// when `build` throws (its message on standard error, exit code 101).
ShellContext build_context_on_thread(const std::function<ShellContext()> & build, std::size_t stack_bytes = kContextStackBytes);

}  // namespace quorvel::app

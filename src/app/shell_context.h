#pragma once
// What the shell is built from: the application's name, version and identifier, the declared
// `widget` window and the front-end assets. Built once at start-up on a thread of its own.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/assets.h"
#include "platform/shell/shell_api.h"

namespace quorvel::app {

struct ShellContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    shell::WindowOptions widget;
    std::shared_ptr<shell::AssetSource> assets;
};

ShellContext generate_context();

// The built-in front end: one small page served to every window.
std::shared_ptr<shell::AssetSource> builtin_assets();

inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `build` on a new thread with a stack of `stack_bytes` and waits for it. The process ends
// when the thread cannot be created ("unable to create thread with 8MiB stack", exit code 1) or
// when `build` throws (its message on standard error, exit code 101).
ShellContext build_context_on_thread(const std::function<ShellContext()> & build, std::size_t stack_bytes = kContextStackBytes);

}  // namespace quorvel::app

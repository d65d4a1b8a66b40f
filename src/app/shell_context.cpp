/*
 * Gathers what the shell needs at start-up into one ShellContext, and can run such a builder on a
 * thread with a chosen stack size. generate_context reads the declared configuration, adds the
 * embedded assets and derives the authority from the declared capability. build_context_on_thread
 * hands builder and result slot to the thread through a ThreadJob, then joins before it reads the
 * result.
 */
#include "app/shell_context.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "app/windows.h"
#include "paths/data_dir.h"

// Packed by the build (quorvel_embed_assets).
std::span<const quorvel::platform::shell::EmbeddedAsset> app_front_end();
std::span<const quorvel::platform::shell::ScriptHash> app_front_end_script_hashes();

namespace quorvel::app {

namespace {

struct ThreadJob {
    const std::function<ShellContext()> * build;
    ShellContext result;
};

void * context_thread(void * p) {
    auto * job = static_cast<ThreadJob *>(p);
    // An exception leaving a thread's start function would end in std::terminate, so both handlers
    // report it and end the process here. _Exit runs no atexit handlers or static destructors.
    try {
        job->result = (*job->build)();
    } catch (const std::exception & e) {
        std::fprintf(stderr, "thread panicked while building the shell context: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    } catch (...) {
        std::fputs("thread panicked while building the shell context\n", stderr);
        std::fflush(stderr);
        std::_Exit(101);
    }
    return nullptr;
}

}  // namespace

std::span<const platform::shell::EmbeddedAsset> front_end_assets() { return app_front_end(); }
std::span<const platform::shell::ScriptHash> front_end_script_hashes() { return app_front_end_script_hashes(); }

ShellContext generate_context() {
    auto declared = shell_context::declared_context();
    // Must come before widget_window_options, which takes the front of the window list unchecked.
    if (declared.config.windows.empty()) throw std::runtime_error("the configuration declares no window");
    ShellContext ctx{
        .product_name = declared.config.product_name,
        .version = declared.config.version,
        .identifier = declared.config.identifier,
        .widget = widget_window_options(),
        .assets = std::make_shared<platform::shell::EmbeddedAssets>(front_end_assets()),
        .script_hashes = front_end_script_hashes(),
        .declared = {},
        .authority = std::make_shared<shell_context::Authority>(declared.capability),
    };
    // Moved in last: moving it inside the braces would empty the capability before the authority
    // initialiser, which comes later, reads it.
    ctx.declared = std::move(declared);
    return ctx;
}

ShellContext build_context_on_thread(const std::function<ShellContext()> & build, std::size_t stack_bytes) {
    // Lives in this frame while the thread writes to it, so the function may not return before the
    // join.
    ThreadJob job{&build, {}};
    pthread_attr_t attr;
    pthread_t thread;
    bool started = pthread_attr_init(&attr) == 0;
    if (started) {
        started = pthread_attr_setstacksize(&attr, stack_bytes) == 0 &&
                  pthread_create(&thread, &attr, context_thread, &job) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        std::exit(1);
    }
    pthread_join(thread, nullptr);
    return std::move(job.result);
}

}  // namespace quorvel::app

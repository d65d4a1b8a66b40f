// A small program on the real shell, used by the tests for what needs a process of its own (the
// second launch). Usage: shell_demo <socket dir> <report file>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/shell/gtk/gtk_shell.h"
#include "platform/shell/single_instance.h"

using namespace quorvel::platform::shell;

int main(int argc, char ** argv) {
    if (argc < 3) return 2;
    const std::string report = argv[2];
    std::vector<std::string> args(argv, argv + argc);
    GtkShell * shell_ptr = nullptr;
    auto instance = SingleInstance::acquire("QuorvelDemo", args, [&](std::vector<std::string> a, std::string cwd) {
        // Listener thread: hop to the main thread like the app's reopen handling does.
        shell_ptr->main_thread().post([&report, a = std::move(a), cwd = std::move(cwd)] {
            std::ofstream(report, std::ios::app) << "reopen " << a.size() << " " << a.back() << " " << cwd << "\n";
        });
    }, argv[1]);
    if (!instance) {
        std::fprintf(stderr, "%s\n", instance.error().c_str());
        return 1;
    }
    if (instance->handed_over()) return 0;
    GtkShellConfig config;
    config.app_id = "QuorvelDemo";
    auto shell = GtkShell::create(config);
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 1;
    }
    shell_ptr = shell->get();
    std::ofstream(report, std::ios::app) << "ready " << getpid() << "\n";
    // --restart-once: ask for a restart as the tray's restart item does; the new start runs without it.
    if (args.back() == "--restart-once") {
        args.pop_back();
        (*shell)->process().restart();
    }
    const int code = (*shell)->run();
    instance->primary->release();  // the new start must become the instance itself
    if ((*shell)->restart_requested()) {
        shell->reset();
        relaunch(args);
    }
    return code;
}

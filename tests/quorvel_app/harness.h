#pragma once
// The application's services on the fake shell, a fake sound server and fake launchers, with the
// data directory in a scratch folder and the dispatcher installed as the shell's command handler.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <memory>

#include "test_support.h"
#include "app/dispatch.h"
#include "app/services.h"
#include "platform/audio/fake_audio_host.h"
#include "platform/input/synthetic_keyboard.h"
#include "platform/shell/fake_shell.h"
#include "eventually.h"

namespace quorvel::app::testing {

struct Harness {
    Harness() : Harness(test_dir()) {}
    // `options`: the run time's pool sizes (small by default; the application's for load tests).
    explicit Harness(fs::path dir, runtime::RuntimeOptions options = {.io_threads = 2, .blocking_threads = 2})
        : dir(std::move(dir)), rt(options) {
        auto audio_host = std::make_unique<platform::audio::FakeAudioHost>();
        auto launcher_ = std::make_unique<platform::system::FakeProcessLauncher>();
        auto autostart_ = std::make_unique<platform::system::FakeAutostart>();
        audio = audio_host.get();
        launcher = launcher_.get();
        autostart = autostart_.get();
        services = std::make_unique<AppServices>(ServiceDeps{
            .data_dir = paths::DataDir(data_dir()),
            .shell = shell,
            .runtime = rt,
            .audio_host = std::move(audio_host),
            .launcher = std::move(launcher_),
            .autostart = std::move(autostart_),
            .accessibility_trusted = [this] { return trusted; },
            .resource_dir = std::nullopt,
            .keyboard = keys->factory(),
            .mcp_port = 0,
            .mcp_config_file = this->dir / "config" / "Quorvel" / "mcp_config.json",
        });
        // The pages' language as a Chinese desktop starts them (the test process has no locale).
        services->windows.set_language(window::UiLanguage::Chinese);
        auto table = CommandTable::build(services->command_rows());
        EXPECT_TRUE(table) << table.error();
        if (!table) return;
        dispatcher = std::make_unique<Dispatcher>(std::move(*table), shell.main_thread(), rt);
        shell.set_command_handler([this](platform::shell::IpcCall c) { return dispatcher->dispatch_command(std::move(c)); });
    }
    ~Harness() {
        shell.set_command_handler({});
        rt.shutdown();
    }

    fs::path data_dir() const { return dir / "data"; }
    // Records reach the file as they are written; reading it leaves the sinks alone, so a line
    // logged by a background task meanwhile is never lost.
    std::string log() const { return slurp(dir / "logs" / "quorvel.log"); }
    platform::shell::FakeShell::Answer call(std::string name, nlohmann::json args = nlohmann::json::object()) {
        return wait(shell.invoke(std::move(name), std::move(args)));
    }
    // Waits for `f` while running what is posted to the main loop, as the real loop would: work
    // that awaits the main thread gets it.
    template <class T> T wait(std::future<T> f) {
        while (f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) shell.fake_main.run_pending();
        return f.get();
    }

    fs::path dir;
    LogCapture logs{dir};
    bool trusted = true;
    platform::shell::FakeShell shell;
    runtime::Runtime rt;
    platform::audio::FakeAudioHost * audio = nullptr;
    platform::system::FakeProcessLauncher * launcher = nullptr;
    platform::system::FakeAutostart * autostart = nullptr;
    // What the services typed into the focused application.
    std::shared_ptr<platform::input::FakeKeyboardLog> keys = std::make_shared<platform::input::FakeKeyboardLog>();
    std::unique_ptr<AppServices> services;
    std::unique_ptr<Dispatcher> dispatcher;
};

using quorvel::test::eventually;

// How many times `what` occurs in `text`, overlaps included.
inline std::size_t count(const std::string & text, const std::string & what) {
    std::size_t n = 0;
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

}  // namespace quorvel::app::testing

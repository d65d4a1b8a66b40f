/*
 * Builds a whole settings core for a test and runs its commands by name, the way a page would. A
 * call looks the name up in the command specs and runs that handler, whose effects then show in
 * three places: the shared state, the settings file under the scratch directory and the events
 * kept by the recording sink. A guard makes a directory refuse writes for one scope, so save
 * failures can be provoked too.
 */
#pragma once
// One application core over a scratch data directory, with fake platform parts and recorded hooks.
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "settings/settings_commands.h"
#include "test_support.h"

namespace quorvel::app::testing {

// Add and get take the same lock, and get returns a copy, so a test can examine the list while
// another thread still adds to it.
struct HookLog {
    std::mutex mu;
    std::vector<std::string> calls;
    void add(std::string c) {
        std::lock_guard lock(mu);
        calls.push_back(std::move(c));
    }
    std::vector<std::string> get() {
        std::lock_guard lock(mu);
        return calls;
    }
};

struct Core {
    explicit Core(fs::path dir, settings::SettingsHooks hooks = {})
        : dir(std::move(dir)),
          store(paths::DataDir(this->dir / "data")),
          sink(std::make_shared<events::RecordingSink>()),
          settings(state, store, events::Events(sink)),
          commands(settings, launcher, autostart, std::move(hooks)),
          specs(settings_command_specs(settings, commands)) {}

    ipc::Result call(const std::string & name, const nlohmann::json & args = nlohmann::json::object()) {
        for (const auto & s : specs)
            if (s.name == name) return s.handler(args);
        // An unknown name fails the test here and still returns an error, so the caller has a
        // Result to look at.
        ADD_FAILURE() << "no command " << name;
        return std::unexpected(ipc::Failure{std::string("unknown")});
    }
    std::string failure_text(const ipc::Result & r) {
        EXPECT_FALSE(r.has_value());
        if (r) return {};
        const auto * t = std::get_if<std::string>(&r.error());
        return t ? *t : std::string("(CommandError)");
    }
    nlohmann::json file() { return nlohmann::json::parse(slurp(dir / "data" / "ui_settings.json")); }
    std::vector<Json> updates() { return sink->payloads("settings-state-updated"); }

    // Members are built in this order, not in that of the initialiser list: the store needs dir,
    // the service needs state, store and sink, and the specs need the service and commands.
    fs::path dir;
    settings::AppState state;
    settings::SettingsStore store;
    std::shared_ptr<events::RecordingSink> sink;
    settings::SystemSettingsService settings;
    platform::system::FakeProcessLauncher launcher;
    platform::system::FakeAutostart autostart;
    settings::SettingsCommands commands;
    std::vector<ipc::CommandSpec> specs;
};

// Makes `dir` read-only for the guard's lifetime, acting as an unprivileged user. As root, the files
// in it are lent to that user meanwhile: they are the user's own (0600), as the app writes them.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_);
        fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
        // Must run before the switch of user below, as only root may give files away; a group of
        // -1 leaves the group as it is.
        if (::geteuid() == 0)
            for (const auto & e : fs::directory_iterator(dir_))
                if (e.is_regular_file() && ::chown(e.path().c_str(), 65534, static_cast<gid_t>(-1)) == 0) lent_.push_back(e.path());
        user_ = std::make_unique<Unprivileged>();
    }
    ~ReadOnlyDir() {
        // Take the old user back first: the chown and the permission change below need its rights.
        user_.reset();
        for (const auto & p : lent_) (void)::chown(p.c_str(), 0, static_cast<gid_t>(-1));
        fs::permissions(dir_, fs::perms::all);
    }

private:
    fs::path dir_;
    std::vector<fs::path> lent_;
    std::unique_ptr<Unprivileged> user_;
};

}  // namespace quorvel::app::testing

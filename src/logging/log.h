#pragma once
// The one log facility of the app: stdout plus a size-capped file, Info and above. The stdout
// mirror keeps to the file's cap unless it is a terminal.
// Line format: "[2026-01-31][13:05:09][quorvel_lib::recording][INFO] message".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog { class logger; }

namespace quorvel::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

struct Config {
    std::filesystem::path dir;               // empty: no file, stdout only
    std::string file_name = "quorvel.log";
    std::uint64_t max_file_bytes = 10'000'000;
    bool to_stdout = true;
    Level min_level = Level::Info;
};

// Replaces the sinks of every logger, existing or future. Safe to call again (tests do).
void init(const Config & config);
// Flushes and detaches the sinks; records written afterwards are dropped.
void shutdown();
std::filesystem::path current_file();

// A logger for one target (the emitting module's path, e.g. "quorvel_lib::recording").
// Cheap to copy; all loggers share the sinks installed by init().
class Logger {
public:
    explicit Logger(std::string target);
    const std::string & target() const { return target_; }

    void write(Level level, std::string_view message) const;
    // Whether a record of `level` is written at all. A caller whose arguments cost something to
    // build (a re-printed body, a long join) asks first; the helpers below never format a record
    // that would be dropped.
    static bool enabled(Level level);

    template <class... A> void trace(fmt::format_string<A...> f, A &&... a) const {
        if (enabled(Level::Trace)) write(Level::Trace, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void debug(fmt::format_string<A...> f, A &&... a) const {
        if (enabled(Level::Debug)) write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void info(fmt::format_string<A...> f, A &&... a) const {
        if (enabled(Level::Info)) write(Level::Info, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void warn(fmt::format_string<A...> f, A &&... a) const {
        if (enabled(Level::Warn)) write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
    }
    template <class... A> void error(fmt::format_string<A...> f, A &&... a) const {
        if (enabled(Level::Error)) write(Level::Error, fmt::format(f, std::forward<A>(a)...));
    }

private:
    std::string target_;
    std::shared_ptr<spdlog::logger> impl_;
};

}  // namespace quorvel::logging

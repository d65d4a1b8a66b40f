#pragma once
// Forwards the library's log lines (and ggml's, which it carries) into the application's log facility.
// The app supplies the sink, so this layer never links the app's logging.
#include <functional>
#include <string_view>

namespace harkwell_cpp::logging {

enum class Level { Error, Warn, Info, Debug };

inline constexpr std::string_view kTarget = "harkwell_cpp";
inline constexpr std::string_view kModulePath = "harkwell_cpp::logging";

struct Sink {
    // Whether the app's maximum level admits `level`; lines it refuses are never formatted further.
    std::function<bool(Level)> enabled;
    // One record: level, target ("harkwell_cpp"), module path ("harkwell_cpp::logging"), message.
    std::function<void(Level, std::string_view target, std::string_view module_path, std::string_view message)> write;
};

// Installs the sink and routes the library's log callback to it. Call once, before the first load.
void init_logging(Sink sink);

// The callback installed into the library (exposed for tests): ignores null text, converts invalid UTF-8,
// strips every trailing newline, maps 1 info, 2 warn, 3 error, 4 debug, 5 info, drops 0 and above 5.
void log_trampoline(int level, const char * text, void * user_data);

}  // namespace harkwell_cpp::logging

#pragma once
// The native half of the page bridge, free of GTK: it checks where a call comes from, routes it to
// a plug-in or to the app's command handler, and turns replies, events and channel messages into
// messages for the pages. The host (GtkShell, or a test) carries messages to and from the pages.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "platform/shell/ipc.h"

namespace quorvel::platform::shell {

class BridgeHost {
public:
    virtual ~BridgeHost() = default;
    // Queues one message for the page of window `label`; messages reach a page in queue order.
    // False when there is no such window.
    virtual bool send_to_page(std::string_view label, Json message) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
};

using PluginCommand = std::function<void(IpcCall call)>;

class Bridge {
public:
    explicit Bridge(BridgeHost & host);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge & operator=(const Bridge &) = delete;

    void set_command_handler(CommandHandler handler);
    void set_authority(std::function<bool(std::string_view call, std::string_view label)> allow);
    // `name` is the full call name, e.g. "plugin:clipboard-manager|write_text".
    void add_plugin(std::string name, PluginCommand command);

    // A new window gets a fresh secret; the page script carries it, so frames of other origins
    // inside a page (which cannot read the page's script) cannot make calls in its name.
    std::string register_window(std::string_view label);
    void forget_window(std::string_view label);

    // One raw message from a page of window `label`; `page_url` is that page's URL at the time.
    // Calls are accepted only from pages of the app's own scheme that carry the window's secret.
    void handle_message(std::string_view label, std::string_view page_url, std::string_view raw);

    void emit(std::string_view name, const Json & payload);
    void emit_to(std::string_view label, std::string_view name, const Json & payload);

    ResourceTable & resources() { return resources_; }

    // Calls refused for their origin since start (for tests and diagnostics).
    std::uint64_t refused_calls() const;

    // What "plugin:log|log" writes of a page's console warnings and errors: at most this many
    // records per window in each period (a page that warns in a loop cannot fill the log), each
    // message a short escaped prefix (logging::peer_text).
    static constexpr int kConsoleRecordsPerPeriod = 60;
    static constexpr std::chrono::minutes kConsolePeriod{10};
    static constexpr std::size_t kConsoleTextBytes = 1000;

    static bool is_app_url(std::string_view url);

    struct Sender;  // shared with replies and channels, which may outlive a call

private:
    void dispatch(IpcCall call);

    std::shared_ptr<Sender> sender_;
    mutable std::mutex mu_;
    CommandHandler handler_;
    std::function<bool(std::string_view, std::string_view)> authority_;
    std::map<std::string, PluginCommand, std::less<>> plugins_;
    std::map<std::string, std::string, std::less<>> tokens_;
    std::uint64_t refused_ = 0;
    std::uint64_t next_listener_ = 1;
    ResourceTable resources_;
    struct ConsoleBudget {
        std::chrono::steady_clock::time_point since;
        int used = 0;
    };
    std::map<std::string, ConsoleBudget, std::less<>> console_;  // by window label, under mu_
    // Whether one more console record of `label` may be written now; the first refused one of a
    // period is noted once.
    bool take_console_budget(std::string_view label);
};

// The script injected into every page: defines window.__QUORVEL__ with invoke, listen, unlisten,
// emit, emitTo, Channel, Resource and the window's label, and makes elements carrying the attribute
// data-quorvel-drag-region drag their window.
std::string bridge_script(std::string_view label, std::string_view token);

// Name of the script message handler the page posts to.
inline constexpr const char * kBridgeHandlerName = "quorvel";

// Sent to a window's page when the window gains (payload true) or loses (false) the focus.
inline constexpr const char * kWindowFocusEvent = "quorvel://focus";

}  // namespace quorvel::platform::shell

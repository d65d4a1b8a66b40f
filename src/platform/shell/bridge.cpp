/*
 * Carries calls from the pages to native commands, and replies, channel messages and events back
 * to the pages. A raw message is parsed, checked for the window's token and the page's URL, and
 * then dispatched to a plugin command or to the single command handler. Everything sent to a page
 * goes through one shared sender, which replies and channels keep alive and which goes silent when
 * the bridge is destroyed. The bridge's own mutex guards its tables and is released before
 * commands run; the sender has a separate mutex for the host pointer.
 */
#include "platform/shell/bridge.h"

#include <random>

#include <fmt/format.h>

#include "logging/log.h"
#include "logging/peer_text.h"
#include "text/json_limits.h"

namespace quorvel::platform::shell {

using nlohmann::json;

namespace {

const logging::Logger & log() {
    // Never destroyed: detached threads (child reapers, listeners) may log during exit.
    static const logging::Logger & l = *new logging::Logger{"quorvel_lib::platform::shell"};
    return l;
}

std::string random_token() {
    std::random_device rd;
    std::string out;
    // Four values padded to 8 hex digits each make a token of 32 characters.
    for (int i = 0; i < 4; ++i) out += fmt::format("{:08x}", rd());
    return out;
}

std::string not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace

// Outlives the bridge's users: replies and channels keep it and stop sending once the bridge went.
struct Bridge::Sender {
    // Guards host and is held during the whole host call, so detach waits for a send in progress.
    // The host must not send through the same sender from inside send_to_page, since the mutex is
    // not recursive.
    std::mutex mu;
    BridgeHost * host;
    explicit Sender(BridgeHost * h) : host(h) {}
    bool send(std::string_view label, Json message) {
        std::lock_guard lock(mu);
        return host && host->send_to_page(label, std::move(message));
    }
    void detach() {
        std::lock_guard lock(mu);
        host = nullptr;
    }
};

namespace {

// Answers one call. It copies the window label, call id and page value at the start, so it can be
// kept and used after the message has been handled, from a later point in the program.
class PageReply final : public Reply {
public:
    PageReply(std::shared_ptr<Bridge::Sender> sender, std::string label, std::string name, Json id, Json page)
        : sender_(std::move(sender)), label_(std::move(label)), name_(std::move(name)), id_(std::move(id)),
          page_(std::move(page)) {}
    // A call its handler dropped unanswered would leave the page waiting for ever.
    ~PageReply() override {
        // This has to happen in this destructor: by the time the base's runs, the deliver override
        // and the members it uses are gone.
        if (!answered() && reject(fmt::format("命令 {} 未返回结果", name_)))
            log().warn("[IPC] 命令未应答即被丢弃 cmd={}", name_);
    }

protected:
    void deliver(bool ok, Json value) override {
        // The id and page value go back as the page sent them, so the page can match the answer to
        // its call. The send result is ignored: with no host left, the answer is dropped.
        sender_->send(label_, Json{{"t", "reply"}, {"page", page_}, {"id", id_}, {"ok", ok}, {"v", std::move(value)}});
    }

private:
    std::shared_ptr<Bridge::Sender> sender_;
    std::string label_, name_;
    Json id_, page_;
};

// A numbered stream of messages to one page. Messages count from 0, and once the channel is
// closed, by close, by a failed send or by its destruction, it stays closed.
class PageChannel final : public Channel {
public:
    PageChannel(std::shared_ptr<Bridge::Sender> sender, std::string label, std::uint64_t id, Json page)
        : sender_(std::move(sender)), label_(std::move(label)), id_(id), page_(std::move(page)) {}
    ~PageChannel() override { close(); }

    std::uint64_t id() const override { return id_; }
    bool send(Json message) override {
        std::lock_guard lock(mu_);  // index order == queue order
        if (closed_) return false;
        // A failed send closes the channel for good and leaves the index alone. No end message
        // follows, because close then finds the channel already closed.
        if (!sender_->send(label_, Json{{"t", "channel"}, {"page", page_}, {"id", id_}, {"i", next_}, {"v", std::move(message)}})) {
            closed_ = true;
            return false;
        }
        ++next_;
        return true;
    }
    void close() override {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
        // The end message takes the next free index: after messages 0, 1 and 2 it carries 3, which
        // tells the page how many came before it.
        sender_->send(label_, Json{{"t", "channel"}, {"page", page_}, {"id", id_}, {"i", next_}, {"end", true}});
    }

private:
    std::shared_ptr<Bridge::Sender> sender_;
    std::string label_;
    std::uint64_t id_;
    Json page_;
    std::mutex mu_;
    std::uint64_t next_ = 0;
    bool closed_ = false;
};

// Gives a command the means to open channels named in its arguments, bound to the window and page
// that made the call.
class PageChannels final : public ChannelOpener {
public:
    PageChannels(std::shared_ptr<Bridge::Sender> sender, std::string label, Json page)
        : sender_(std::move(sender)), label_(std::move(label)), page_(std::move(page)) {}
    // The argument {"__quorvelChannel": 7} opens channel 7; a value of another shape, or a
    // negative or fractional id, gives null. Each call makes a new channel counting from 0, so
    // opening the same value twice would put two streams under one id.
    std::shared_ptr<Channel> open(const json & value) override {
        if (!value.is_object()) return nullptr;
        auto it = value.find("__quorvelChannel");
        if (it == value.end() || !it->is_number_unsigned()) return nullptr;
        return std::make_shared<PageChannel>(sender_, label_, it->get<std::uint64_t>(), page_);
    }

private:
    std::shared_ptr<Bridge::Sender> sender_;
    std::string label_;
    Json page_;
};

}  // namespace

// Registers the built-in plugin commands. They go through the same table as those added later, so
// a later add_plugin with the same name replaces one of them.
Bridge::Bridge(BridgeHost & host) : sender_(std::make_shared<Sender>(&host)) {
    // Listeners live in the page; the native side only hands out ids so unlisten can name them.
    add_plugin("plugin:event|listen", [this](IpcCall call) {
        std::uint64_t id;
        {
            // The lock covers only the counter and is released before the reply goes out.
            std::lock_guard lock(mu_);
            id = next_listener_++;
        }
        call.reply->resolve(id);
    });
    // No listener is recorded on this side, so there is nothing to remove and the call is just
    // acknowledged.
    add_plugin("plugin:event|unlisten", [](IpcCall call) { call.reply->resolve(nullptr); });
    add_plugin("plugin:event|emit", [this](IpcCall call) {
        const auto & a = call.args;
        if (!a.contains("event") || !a["event"].is_string()) {
            call.reply->reject("invalid args `event` for command `emit`: missing or not a string");
            return;
        }
        // Goes to each window the host lists, which can include the one that called. A missing
        // payload is sent as null.
        emit(a["event"].get<std::string>(), Json(a.value("payload", json())));
        call.reply->resolve(nullptr);
    });
    add_plugin("plugin:event|emit_to", [this](IpcCall call) {
        const auto & a = call.args;
        std::string target;
        // The target may be a label or an object holding one: "main" and {"label": "main"} mean
        // the same. Other shapes leave it empty, which is refused below.
        if (a.contains("target") && a["target"].is_string()) target = a["target"].get<std::string>();
        else if (a.contains("target") && a["target"].is_object() && a["target"].value("label", json()).is_string())
            target = a["target"]["label"].get<std::string>();
        if (target.empty() || !a.contains("event") || !a["event"].is_string()) {
            call.reply->reject("invalid args for command `emit_to`: needs `target` and `event`");
            return;
        }
        emit_to(target, a["event"].get<std::string>(), Json(a.value("payload", json())));
        call.reply->resolve(nullptr);
    });
    // The page's console warnings and errors (the page script forwards them), so a user's log
    // export holds what went wrong in a page. Anything the page sends is a peer's text.
    add_plugin("plugin:log|log", [this](IpcCall call) {
        const auto & a = call.args;
        const auto level = a.value("level", json());
        const auto message = a.value("message", json());
        // Answered before any filtering, so the page's call settles whether or not the message is
        // logged.
        call.reply->resolve(nullptr);
        const bool error = level == "error" || level == 5;
        if (!(error || level == "warn" || level == 4) || !message.is_string()) return;
        // Asked last, so messages dropped for their level or type do not use up the window's
        // budget.
        if (!take_console_budget(call.window_label)) return;
        const auto text = logging::peer_text(message.get<std::string>(), {}, kConsoleTextBytes);
        if (error) log().error("[前端] 页面错误 window={} {}", call.window_label, text);
        else log().warn("[前端] 页面警告 window={} {}", call.window_label, text);
    });
    add_plugin("plugin:resources|close", [this](IpcCall call) {
        const auto rid = call.args.value("rid", json());
        if (!rid.is_number_unsigned() || !resources_.close(rid.get<std::uint32_t>())) {
            call.reply->reject("resource id invalid");
            return;
        }
        call.reply->resolve(nullptr);
    });
}

// Waits for a send in progress, after which the host is no longer touched through the sender. The
// host must therefore live until this destructor is done.
Bridge::~Bridge() { sender_->detach(); }

// Counts messages per window in periods that start with the first message, or with the first one
// after a period has run out. With a limit of 3, messages 1 to 3 pass, the fourth logs the notice
// once, and the later ones are dropped silently until the next period.
bool Bridge::take_console_budget(std::string_view label) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    auto it = console_.find(label);
    if (it == console_.end()) it = console_.emplace(std::string(label), ConsoleBudget{now, 0}).first;
    auto & b = it->second;
    if (now - b.since >= kConsolePeriod) b = {now, 0};
    if (++b.used <= kConsoleRecordsPerPeriod) return true;
    if (b.used == kConsoleRecordsPerPeriod + 1)
        log().warn("[前端] 页面控制台消息过多，本时段其余消息不再记录 window={}", label);
    return false;
}

// May be replaced at any time: dispatch works on a copy, so a call already running keeps the old
// handler.
void Bridge::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}

// Asked with the command name and the window label, for "plugin:" commands only. While none is
// set, those commands run without this check.
void Bridge::set_authority(std::function<bool(std::string_view, std::string_view)> allow) {
    std::lock_guard lock(mu_);
    authority_ = std::move(allow);
}

void Bridge::add_plugin(std::string name, PluginCommand command) {
    std::lock_guard lock(mu_);
    plugins_[std::move(name)] = std::move(command);
}

// Registering a label again replaces its token, so messages carrying the earlier one are refused
// from then on.
std::string Bridge::register_window(std::string_view label) {
    auto token = random_token();
    std::lock_guard lock(mu_);
    tokens_[std::string(label)] = token;
    return token;
}

// Later messages from this label fail the token check and get no answer.
void Bridge::forget_window(std::string_view label) {
    std::lock_guard lock(mu_);
    if (auto it = tokens_.find(label); it != tokens_.end()) tokens_.erase(it);
}

std::uint64_t Bridge::refused_calls() const {
    std::lock_guard lock(mu_);
    return refused_;
}

// The closing slash is part of the test, so a longer host name that merely begins with "localhost"
// does not pass.
bool Bridge::is_app_url(std::string_view url) { return url.starts_with("app://localhost/"); }

// The checks run in a fixed order: message shape, token, page URL, arguments. Up to the token
// check a failure is only logged; after it the page is known to hold the secret and gets a
// rejection it can show.
void Bridge::handle_message(std::string_view label, std::string_view page_url, std::string_view raw) {
    auto parsed = text::parse_json_limited<json>(raw);
    // A failed parse becomes null, which the object test below turns away with the other malformed
    // messages.
    json msg = parsed ? std::move(*parsed) : json();
    if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string() || !msg.contains("id")) {
        log().warn("[IPC] 无法解析页面消息 window={}", label);
        return;
    }
    const auto name = msg["cmd"].get<std::string>();
    bool token_ok = false;
    {
        std::lock_guard lock(mu_);
        auto it = tokens_.find(label);
        // A missing token reads as null and never equals the stored string.
        token_ok = it != tokens_.end() && msg.value("token", json()) == json(it->second);
        // One message counts once, even if both token and URL are wrong. Malformed messages and
        // calls refused by the authority are not counted.
        if (!token_ok || !is_app_url(page_url)) ++refused_;
    }
    if (!token_ok) {
        // No answer: a frame without the secret must not settle the page's own pending calls.
        log().warn("[IPC] 拒绝调用：缺少窗口凭据 cmd={} window={} url={}", name, label, page_url);
        return;
    }
    const Json page = msg.value("page", json());
    auto reply = std::make_shared<PageReply>(sender_, std::string(label), name, Json(msg["id"]), page);
    if (!is_app_url(page_url)) {
        log().warn("[IPC] 拒绝来自非应用页面的调用 cmd={} window={} url={}", name, label, page_url);
        reply->reject(fmt::format("Command {} not allowed from {}", name, page_url));
        return;
    }
    // Missing and null arguments both become an empty object, so commands can look up keys without
    // testing the type first.
    json args = msg.value("args", json::object());
    if (args.is_null()) args = json::object();
    if (!args.is_object()) {
        reply->reject(fmt::format("invalid args for command {}: not an object", name));
        return;
    }
    dispatch(IpcCall{name, std::move(args), std::string(label), std::move(reply),
                     std::make_shared<PageChannels>(sender_, std::string(label), page)});
}

void Bridge::dispatch(IpcCall call) {
    // The call is moved into the command below, so the reply and name needed afterwards are copied
    // first. Holding the reply also keeps it from being destroyed, and rejected as unanswered,
    // before an exception is reported.
    auto reply = call.reply;
    const auto name = call.name;
    if (name.starts_with("plugin:")) {
        PluginCommand plugin;
        std::function<bool(std::string_view, std::string_view)> authority;
        {
            // The command is copied under the lock and run without it. "plugin:event|listen" takes
            // mu_ itself and would deadlock if it were still held here.
            std::lock_guard lock(mu_);
            if (auto it = plugins_.find(name); it != plugins_.end()) plugin = it->second;
            authority = authority_;
        }
        // Comes before the test for an unknown command, so a window that is not allowed a name
        // does not learn whether it exists.
        if (authority && !authority(name, call.window_label)) {
            reply->reject(fmt::format("Command {} not allowed by ACL", name));
            return;
        }
        if (!plugin) {
            reply->reject(not_found(name));
            return;
        }
        try {
            plugin(std::move(call));
        } catch (const std::exception & e) {  // ill-typed page arguments surface as json errors
            reply->reject(fmt::format("invalid args for command {}: {}", name, e.what()));
        }
        return;
    }
    CommandHandler handler;
    {
        std::lock_guard lock(mu_);
        handler = handler_;
    }
    bool handled = false;
    try {
        // True means the handler has taken the call, even if it answers later; false, or no
        // handler at all, gives the "not found" reply. A handler that takes a call and drops it is
        // covered by PageReply's destructor.
        handled = handler && handler(std::move(call));
    } catch (const std::exception & e) {  // never into the toolkit's signal handler
        log().error("[IPC] 命令处理异常 cmd={} error={}", name, e.what());
        reply->reject(fmt::format("命令 {} 执行失败: {}", name, e.what()));
        return;
    }
    if (!handled) reply->reject(not_found(name));
}

void Bridge::emit(std::string_view name, const Json & payload) {
    std::vector<std::string> labels;
    {
        // Only the labels are fetched under the sender's mutex. It must be free again before the
        // loop, because emit_to locks it for each send.
        std::lock_guard lock(sender_->mu);
        if (sender_->host) labels = sender_->host->window_labels();
    }
    for (const auto & label : labels) emit_to(label, name, payload);
}

// Nothing is returned or logged when the message cannot be sent, so the caller does not learn
// whether the page received it.
void Bridge::emit_to(std::string_view label, std::string_view name, const Json & payload) {
    sender_->send(label, Json{{"t", "event"}, {"name", name}, {"payload", payload}});
}

}  // namespace quorvel::platform::shell

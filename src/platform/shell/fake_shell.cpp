/*
 * Plays the desktop shell in memory, so that code written against the platform interfaces can run
 * without a display. Windows, menus, clipboard, dialogs and shortcuts are plain records which a
 * caller prepares beforehand, drives through calls such as click or trigger, and reads afterwards.
 * FakeShell::invoke routes a call to a plug-in or to the command handler and returns a future that
 * PromiseReply fulfils, while channel messages collect in logs shared with the channels. Where a
 * mutex guards the state, outside callbacks are copied out and run after it is released, so they
 * can call back in.
 */
#include "platform/shell/fake_shell.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorvel::platform::shell {

using nlohmann::json;

// Only queues the task; it runs on whichever thread later calls run_pending().
void FakeMainThread::post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(fn));
}

// Runs tasks in posting order until the queue is empty and returns how many ran. Tasks posted
// meanwhile count too: with two queued and the first posting another, the result is 3. A task that
// always posts itself again would keep this from returning.
std::size_t FakeMainThread::run_pending() {
    std::size_t n = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mu_);
            if (queue_.empty()) return n;
            // The task is moved out and its queue entry removed under the lock, but called after
            // the lock is gone, since it may itself call post().
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        ++n;
    }
}

// Common path of the per-window operations: takes the lock, reports a planned failure or an
// unknown label, otherwise applies f to the window. f runs with mu_ held, so it should touch only
// the window and leave calls such as notify() until with() has returned.
template <class F> Result<void> FakeWindows::with(std::string_view label, F f) {
    std::lock_guard lock(mu_);
    // A planned failure is used up by one operation and comes before the lookup, so it is reported
    // even for a label that does not exist. The queries built on with(), such as is_visible(), use
    // it up as well.
    if (fail_next) {
        auto e = *fail_next;
        fail_next.reset();
        return std::unexpected(e);
    }
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(fmt::format("窗口不存在: {}", label));
    f(it->second);
    return {};
}

// Honours fail_next just as with() does, but cannot use it, because here the label must not exist
// yet. A duplicate label is refused and the existing window stays as it was.
Result<void> FakeWindows::create(const WindowOptions & options) {
    std::lock_guard lock(mu_);
    if (fail_next) {
        auto e = *fail_next;
        fail_next.reset();
        return std::unexpected(e);
    }
    if (windows_.contains(options.label)) return std::unexpected(fmt::format("窗口已存在: {}", options.label));
    FakeWindow w;
    w.options = options;
    w.visible = options.visible;
    // A window starts focused only if all three hold: one created with focus set but visible false
    // starts without the focus.
    w.focused = options.visible && options.focus && options.focusable;
    windows_.emplace(options.label, std::move(w));
    return {};
}

bool FakeWindows::exists(std::string_view label) const {
    std::lock_guard lock(mu_);
    return windows_.contains(label);
}

std::vector<std::string> FakeWindows::labels() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto & [k, v] : windows_) out.push_back(k);
    return out;
}

Result<void> FakeWindows::show(std::string_view l) { return with(l, [](FakeWindow & w) { w.visible = true; }); }
// Hiding also takes the focus away, and a later show() does not give it back.
Result<void> FakeWindows::hide(std::string_view l) {
    return with(l, [](FakeWindow & w) { w.visible = false, w.focused = false; });
}
// For a window that refuses focus the lookup in with() still succeeds, so the lambda carries the
// flag out and the error is made afterwards. An error from with() itself is returned unchanged.
Result<void> FakeWindows::focus(std::string_view l) {
    bool focusable = true;
    auto s = with(l, [&](FakeWindow & w) {
        focusable = w.options.focusable;
        if (focusable) w.focused = true;
    });
    if (s && !focusable) return std::unexpected(fmt::format("窗口 {} 不接受键盘焦点", l));
    return s;
}
Result<void> FakeWindows::minimize(std::string_view l) { return with(l, [](FakeWindow & w) { w.minimized = true; }); }
Result<void> FakeWindows::unminimize(std::string_view l) { return with(l, [](FakeWindow & w) { w.minimized = false; }); }
Result<void> FakeWindows::destroy(std::string_view l) {
    if (!exists(l)) return std::unexpected(fmt::format("窗口不存在: {}", l));
    // Listeners hear Destroyed while the window is still in the map, so they can still query it by
    // label. The lock is taken only afterwards, because notify() needs it too. Erasing the entry
    // then drops its listeners and close handler.
    notify(l, WindowEvent::Destroyed);
    std::lock_guard lock(mu_);
    windows_.erase(std::string(l));
    return {};
}

void FakeWindows::notify(std::string_view label, WindowEvent event) {
    std::vector<std::function<void(WindowEvent)>> listeners;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Works on a copy, so a listener may add listeners or change windows while the loop runs;
        // one added now first hears the next event.
        listeners = it->second.listeners;
    }
    for (auto & l : listeners) l(event);
}

// Second half of an exit held back by hold_fullscreen_exit: set_fullscreen(false) then leaves the
// flag set, and this call clears it and sends the event. For a window that is not fullscreen it
// does nothing, so calling it twice sends one event.
void FakeWindows::finish_fullscreen_exit(std::string_view label) {
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end() || !it->second.fullscreen) return;
        it->second.fullscreen = false;
    }
    notify(label, WindowEvent::FullscreenExited);
}

Result<void> FakeWindows::on_event(std::string_view l, std::function<void(WindowEvent)> listener) {
    return with(l, [&](FakeWindow & w) { w.listeners.push_back(std::move(listener)); });
}

Result<void> FakeWindows::set_maximizable(std::string_view l, bool m) {
    return with(l, [&](FakeWindow & w) { w.options.maximizable = m; });
}
Result<void> FakeWindows::set_title(std::string_view l, std::string_view title) {
    return with(l, [&](FakeWindow & w) { w.options.title = std::string(title); });
}
Result<void> FakeWindows::set_position(std::string_view l, Position p) {
    return with(l, [&](FakeWindow & w) { w.options.position = p; });
}
Result<void> FakeWindows::set_size(std::string_view l, Size s) { return with(l, [&](FakeWindow & w) { w.options.size = s; }); }
Result<void> FakeWindows::set_always_on_top(std::string_view l, bool on) {
    return with(l, [&](FakeWindow & w) { w.options.always_on_top = on; });
}
Result<void> FakeWindows::set_skip_taskbar(std::string_view l, bool skip) {
    return with(l, [&](FakeWindow & w) { w.options.skip_taskbar = skip; });
}
// Affects later focus() calls only; a window that has the focus keeps it.
Result<void> FakeWindows::set_focusable(std::string_view l, bool f) {
    return with(l, [&](FakeWindow & w) { w.options.focusable = f; });
}
Result<void> FakeWindows::set_fullscreen(std::string_view l, bool f) {
    bool leaving = false;
    auto r = with(l, [&](FakeWindow & w) {
        // Only a change from fullscreen to windowed counts as leaving. Turning fullscreen off on a
        // window that is already windowed succeeds without an event.
        leaving = w.fullscreen && !f;
        if (!leaving || !hold_fullscreen_exit) w.fullscreen = f;
    });
    // Sent after with() has released mu_, which notify() locks again. While the exit is held, the
    // event is left to finish_fullscreen_exit().
    if (r && leaving && !hold_fullscreen_exit) notify(l, WindowEvent::FullscreenExited);
    return r;
}
Result<bool> FakeWindows::is_visible(std::string_view l) {
    bool v = false;
    // The initial false never passes for an answer: if the lookup fails, the error is returned
    // instead.
    if (auto s = with(l, [&](FakeWindow & w) { v = w.visible; }); !s) return std::unexpected(s.error());
    return v;
}
Result<bool> FakeWindows::is_focused(std::string_view l) {
    bool v = false;
    if (auto s = with(l, [&](FakeWindow & w) { v = w.focused; }); !s) return std::unexpected(s.error());
    return v;
}
Result<bool> FakeWindows::is_fullscreen(std::string_view l) {
    bool v = false;
    if (auto s = with(l, [&](FakeWindow & w) { v = w.fullscreen; }); !s) return std::unexpected(s.error());
    return v;
}
Result<void> FakeWindows::start_dragging(std::string_view l) { return with(l, [](FakeWindow &) {}); }
Result<void> FakeWindows::on_close_requested(std::string_view l, std::function<bool()> handler) {
    // Replaces the previous handler, unlike on_event(), which adds to the list.
    return with(l, [&](FakeWindow & w) { w.close_handler = std::move(handler); });
}
Result<Monitor> FakeWindows::primary_monitor() {
    if (!monitor) return std::unexpected(std::string("没有主显示器"));
    return *monitor;
}

std::optional<FakeWindow> FakeWindows::window(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // Returns a copy taken under the lock, so later changes to the window do not show in it.
    return it->second;
}

// True means the handler kept the window open. False covers the rest: an unknown label, or a
// window that had no handler or whose handler returned false, and which is then destroyed.
bool FakeWindows::request_close(std::string_view label) {
    std::function<bool()> handler;
    {
        std::lock_guard lock(mu_);
        auto it = windows_.find(label);
        if (it == windows_.end()) return false;
        handler = it->second.close_handler;
    }
    if (handler && handler()) return true;
    (void)destroy(label);
    return false;
}

Result<void> FakeMenus::set_app_menu(std::vector<MenuItem> menu) {
    // A planned failure leaves the previous menu in place and is used up by this call.
    if (fail_next) {
        auto e = *fail_next;
        fail_next.reset();
        return std::unexpected(e);
    }
    app_menu = std::move(menu);
    return {};
}
Result<void> FakeMenus::set_tray(TraySpec tray) {
    if (fail_next) {
        auto e = *fail_next;
        fail_next.reset();
        return std::unexpected(e);
    }
    // Of the tray description only the menu is kept.
    tray_menu = std::move(tray.menu);
    return {};
}
void FakeMenus::on_menu_event(std::function<void(const std::string &)> h) { menu_handler_ = std::move(h); }
void FakeMenus::on_tray_click(std::function<void(TrayClick)> h) { tray_handler_ = std::move(h); }
void FakeMenus::click(const std::string & id) {
    if (menu_handler_) menu_handler_(id);
}
void FakeMenus::click_tray(TrayClick b) {
    if (tray_handler_) tray_handler_(b);
}

Result<void> FakeNotifier::notify(std::string_view title, std::string_view body) {
    shown.emplace_back(title, body);
    return {};
}

Result<void> FakeClipboard::write_text(std::string_view t) {
    text = std::string(t);
    // Text and image displace each other, so the clipboard holds one kind of content at a time.
    // Writing an empty string still counts as text: read_text() then returns "" and not an error.
    image.reset();
    return {};
}
Result<std::string> FakeClipboard::read_text() {
    if (!text) return std::unexpected(std::string("剪贴板中没有文本"));
    return *text;
}
Result<void> FakeClipboard::write_image(const RgbaImage & i) {
    image = i;
    text.reset();
    return {};
}
Result<RgbaImage> FakeClipboard::read_image() {
    if (!image) return std::unexpected(std::string("剪贴板中没有图片"));
    return *image;
}
Result<void> FakeClipboard::clear() {
    text.reset();
    image.reset();
    return {};
}

// Records the request, then calls done before returning. Prepared answers are used in order, one
// per request; with one answer queued, a second open() gets nullopt. The answer leaves the queue
// before done runs, so done may open another dialog and receive the next one.
void FakeDialogs::open(OpenDialogOptions o, std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    open_requests.push_back(std::move(o));
    std::optional<std::vector<std::filesystem::path>> answer;
    if (!open_answers.empty()) answer = std::move(open_answers.front()), open_answers.pop_front();
    done(std::move(answer));
}
void FakeDialogs::save(SaveDialogOptions o, std::function<void(std::optional<std::filesystem::path>)> done) {
    save_requests.push_back(std::move(o));
    std::optional<std::filesystem::path> answer;
    if (!save_answers.empty()) answer = std::move(save_answers.front()), save_answers.pop_front();
    done(std::move(answer));
}

Result<void> FakeOpener::open_url(std::string_view url) {
    opened.emplace_back(url);
    return {};
}
Result<void> FakeOpener::open_path(const std::filesystem::path & p) {
    // URLs and paths share one list, in call order.
    opened.push_back(p.string());
    return {};
}

Result<void> FakeGlobalShortcuts::register_shortcut(const Accelerator & a, std::function<void(ShortcutState)> h) {
    // Our own registrations are checked first, so a shortcut that is also in taken_by_others is
    // reported as already registered.
    if (is_registered(a)) return std::unexpected(std::string("快捷键已注册"));
    if (std::find(taken_by_others.begin(), taken_by_others.end(), a) != taken_by_others.end())
        return std::unexpected(std::string("快捷键已被其他程序占用"));
    items_.emplace_back(a, std::move(h));
    return {};
}
Result<void> FakeGlobalShortcuts::unregister(const Accelerator & a) {
    auto it = std::find_if(items_.begin(), items_.end(), [&](const auto & i) { return i.first == a; });
    if (it == items_.end()) return std::unexpected(std::string("快捷键未注册"));
    items_.erase(it);
    return {};
}
void FakeGlobalShortcuts::unregister_all() { items_.clear(); }
bool FakeGlobalShortcuts::is_registered(const Accelerator & a) const {
    return std::any_of(items_.begin(), items_.end(), [&](const auto & i) { return i.first == a; });
}
// Returns whether a handler was found. The first match is the only one, because
// register_shortcut() refuses duplicates.
bool FakeGlobalShortcuts::trigger(const Accelerator & a, ShortcutState s) {
    for (auto & [acc, h] : items_)
        if (acc == a) {
            h(s);
            return true;
        }
    return false;
}

void FakeProcess::exit(int code) {
    // The handlers run in order before the code is recorded, and the call returns to its caller:
    // the process itself goes on.
    for (auto & h : handlers_) h();
    exit_code = code;
}
void FakeProcess::restart() {
    for (auto & h : handlers_) h();
    restart_requested = true;
}

namespace {
// Turns a Reply into a future. If the last owner lets go without answering, the destructor
// rejects, so whoever waits gets an error naming the command and not a broken promise. This has to
// happen in this class: in a base destructor the deliver() override would no longer be reachable.
class PromiseReply final : public Reply {
public:
    explicit PromiseReply(std::string name) : name_(std::move(name)) {}
    ~PromiseReply() override {
        if (!answered()) reject(fmt::format("命令 {} 未返回结果", name_));
    }
    // To be called once per reply, as std::promise hands out a single future and throws on a
    // second request.
    std::future<FakeShell::Answer> future() { return promise_.get_future(); }

protected:
    void deliver(bool ok, Json value) override { promise_.set_value({ok, std::move(value)}); }

private:
    std::string name_;
    std::promise<FakeShell::Answer> promise_;
};
}  // namespace

namespace {
// Writes to the log of its id in a map shared with the shell. Channels opened with the same id
// share one log, and the shared pointers keep map and mutex alive for a channel that outlives the
// shell.
class RecordingChannel final : public Channel {
public:
    RecordingChannel(std::uint64_t id, std::shared_ptr<std::map<std::uint64_t, FakeShell::ChannelLog>> logs,
                     std::shared_ptr<std::mutex> mu)
        : id_(id), logs_(std::move(logs)), mu_(std::move(mu)) {}
    std::uint64_t id() const override { return id_; }
    bool send(Json message) override {
        std::lock_guard lock(*mu_);
        // The entry is created on first use, so a channel that was opened but never sent to or
        // closed leaves no log.
        auto & log = (*logs_)[id_];
        if (log.closed) return false;
        log.messages.push_back(std::move(message));
        return true;
    }
    void close() override {
        std::lock_guard lock(*mu_);
        (*logs_)[id_].closed = true;
    }

private:
    std::uint64_t id_;
    std::shared_ptr<std::map<std::uint64_t, FakeShell::ChannelLog>> logs_;
    std::shared_ptr<std::mutex> mu_;
};

class RecordingChannels final : public ChannelOpener {
public:
    RecordingChannels(std::shared_ptr<std::map<std::uint64_t, FakeShell::ChannelLog>> logs, std::shared_ptr<std::mutex> mu)
        : logs_(std::move(logs)), mu_(std::move(mu)) {}
    std::shared_ptr<Channel> open(const json & value) override {
        // Accepts an object such as {"__quorvelChannel": 7} and opens channel 7; anything else
        // gives nullptr. The number must be stored as unsigned, which parsed text gives for 7,
        // while a json built from a plain C++ int is signed and is refused.
        if (!value.is_object() || !value.contains("__quorvelChannel") || !value["__quorvelChannel"].is_number_unsigned())
            return nullptr;
        return std::make_shared<RecordingChannel>(value["__quorvelChannel"].get<std::uint64_t>(), logs_, mu_);
    }

private:
    std::shared_ptr<std::map<std::uint64_t, FakeShell::ChannelLog>> logs_;
    std::shared_ptr<std::mutex> mu_;
};
}  // namespace

// Runs the plug-in or handler on the calling thread before returning, yet the future may become
// ready later, since the callee can keep the reply.
std::future<FakeShell::Answer> FakeShell::invoke(std::string name, json args, std::string label) {
    auto reply = std::make_shared<PromiseReply>(name);
    auto fut = reply->future();
    CommandHandler handler;
    std::function<bool(std::string_view, std::string_view)> authority;
    std::function<void(IpcCall)> plugin;
    {
        std::lock_guard lock(mu_);
        handler = handler_;
        authority = authority_;
        if (auto it = plugins_.find(name); it != plugins_.end()) plugin = it->second;
    }
    // Name and label are copied, as the checks below still need them. This function also holds the
    // reply until it returns, so a reply dropped by the callee is rejected at that point at the
    // earliest.
    IpcCall call{name, std::move(args), label, reply, std::make_shared<RecordingChannels>(channels_, channels_mu_)};
    if (name.starts_with("plugin:")) {
        // The authority is asked only about plugin: names, and without one they all pass. It comes
        // before the lookup, so a forbidden command that does not exist is reported as not
        // allowed.
        if (authority && !authority(name, label)) reply->reject(fmt::format("Command {} not allowed by ACL", name));
        else if (!plugin) reply->reject(fmt::format("Command {} not found", name));
        else plugin(std::move(call));
        return fut;
    }
    // A handler returns false for a name it does not know, and the call is then rejected here;
    // after true the answer is the handler's business.
    if (!handler || !handler(std::move(call))) reply->reject(fmt::format("Command {} not found", name));
    return fut;
}

std::vector<Json> FakeShell::channel_messages(std::uint64_t id, bool * closed) const {
    std::lock_guard lock(*channels_mu_);
    auto it = channels_->find(id);
    // An id without a log gives closed = false and no messages, the same as a channel not used
    // yet.
    if (closed) *closed = it != channels_->end() && it->second.closed;
    return it == channels_->end() ? std::vector<Json>{} : it->second.messages;
}

void FakeShell::add_plugin_command(std::string name, std::function<void(IpcCall)> command) {
    std::lock_guard lock(mu_);
    // Adding a name again replaces the earlier command.
    plugins_[std::move(name)] = std::move(command);
}

void FakeShell::emit(std::string_view name, const Json & payload) {
    std::lock_guard lock(mu_);
    // Events are only recorded; nullopt as the label marks one sent to all windows, where
    // emit_to() stores its target.
    emitted_.push_back({std::nullopt, std::string(name), payload});
}
void FakeShell::emit_to(std::string_view label, std::string_view name, const Json & payload) {
    std::lock_guard lock(mu_);
    emitted_.push_back({std::string(label), std::string(name), payload});
}
void FakeShell::set_command_handler(CommandHandler handler) {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
}
void FakeShell::set_plugin_authority(std::function<bool(std::string_view, std::string_view)> allow) {
    std::lock_guard lock(mu_);
    authority_ = std::move(allow);
}

std::vector<FakeShell::Emitted> FakeShell::emitted() const {
    std::lock_guard lock(mu_);
    return emitted_;
}
// Copies the events with exactly this name in the order they were emitted, whether sent to one
// window or to all.
std::vector<FakeShell::Emitted> FakeShell::emitted(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<Emitted> out;
    for (const auto & e : emitted_)
        if (e.name == name) out.push_back(e);
    return out;
}

}  // namespace quorvel::platform::shell

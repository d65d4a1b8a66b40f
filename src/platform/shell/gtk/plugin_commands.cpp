// The "plugin:..." calls pages make to the shell itself (window, clipboard, dialogs, file writing,
// opener, app information, process, autostart, notifications).
#include <fmt/format.h>

#include "platform/shell/gtk/shell_state.h"

namespace quorvel::platform::shell {

using nlohmann::json;

namespace {

// Some front-end libraries wrap plug-in options in an "options" object; accept both shapes.
const json & options_of(const json & args) {
    // Returns a reference into args, not a copy, so args must outlive it; the handlers pass the
    // c.args they own. {"options":{"title":"A"}} yields the inner object, while {"title":"A"}, or
    // an "options" that is not an object, yields args itself.
    auto it = args.find("options");
    return it != args.end() && it->is_object() ? *it : args;
}

std::vector<FileFilter> filters_of(const json & o) {
    std::vector<FileFilter> out;
    // A missing or non-array "filters" gives an empty list. Within an entry, a missing key falls
    // back to an empty value, but one of the wrong type makes value() throw.
    if (auto it = o.find("filters"); it != o.end() && it->is_array())
        for (const auto & f : *it)
            out.push_back({f.value("name", std::string()), f.value("extensions", std::vector<std::string>{})});
    return out;
}

std::string string_arg(const json & args, const char * key) {
    auto it = args.find(key);
    // Throwing here leaves the handler before its api is called, so a missing key is never taken
    // for an empty string.
    if (it == args.end() || !it->is_string())
        throw std::invalid_argument(fmt::format("`{}` missing or not a string", key));
    return it->get<std::string>();
}

void answer(const std::shared_ptr<Reply> & reply, const Result<void> & s) {
    // Success carries no value, so the page gets null.
    if (s) reply->resolve(nullptr);
    else reply->reject(s.error());
}

}  // namespace

void register_plugin_commands(GtkShell::State & s) {
    auto & b = s.bridge;
    // Handlers run long after this function returns and hold this raw pointer, so the State must
    // outlive every call.
    auto * st = &s;

    // The window commands act on c.window_label, the window of the call, and read no label from
    // c.args.
    b.add_plugin("plugin:window|start_dragging",
                 [st](IpcCall c) { answer(c.reply, st->windows_api.start_dragging(c.window_label)); });
    b.add_plugin("plugin:window|internal_toggle_maximize", [st](IpcCall c) {
        // with() looks the label up on the main thread, waits for the lambda, and turns an unknown
        // label into an error.
        answer(c.reply, st->windows_api.with(c.window_label, [](WindowEntry & e) -> Result<void> {
            // A window that may not be maximized is left as it is, and the call still succeeds.
            if (!e.maximizable) return {};
            if (gtk_window_is_maximized(GTK_WINDOW(e.window))) gtk_window_unmaximize(GTK_WINDOW(e.window));
            else gtk_window_maximize(GTK_WINDOW(e.window));
            return {};
        }));
    });
    b.add_plugin("plugin:window|is_visible", [st](IpcCall c) {
        auto r = st->windows_api.is_visible(c.window_label);
        // The casts give both arms of the conditional the same type, void.
        r ? (void)c.reply->resolve(*r) : (void)c.reply->reject(r.error());
    });
    b.add_plugin("plugin:window|is_focused", [st](IpcCall c) {
        auto r = st->windows_api.is_focused(c.window_label);
        r ? (void)c.reply->resolve(*r) : (void)c.reply->reject(r.error());
    });
    b.add_plugin("plugin:window|minimize", [st](IpcCall c) { answer(c.reply, st->windows_api.minimize(c.window_label)); });
    b.add_plugin("plugin:window|close", [st](IpcCall c) {
        answer(c.reply, st->windows_api.with(c.window_label, [](WindowEntry & e) -> Result<void> {
            // This only asks for the close; the page's success answer does not mean the window is
            // gone.
            gtk_window_close(GTK_WINDOW(e.window));  // goes through the close handler like a user close
            return {};
        }));
    });

    b.add_plugin("plugin:clipboard-manager|write_text",
                 [st](IpcCall c) { answer(c.reply, st->clipboard_api.write_text(string_arg(c.args, "text"))); });
    b.add_plugin("plugin:clipboard-manager|read_text", [st](IpcCall c) {
        auto r = st->clipboard_api.read_text();
        r ? (void)c.reply->resolve(*r) : (void)c.reply->reject(r.error());
    });

    // Paths the user picks become writable for plugin:fs|write_text_file, and nothing else does.
    b.add_plugin("plugin:dialog|open", [st](IpcCall c) {
        const auto & o = options_of(c.args);
        OpenDialogOptions opts{o.value("title", std::string()), o.value("multiple", false), o.value("directory", false),
                               o.value("defaultPath", std::string()), filters_of(o), c.window_label, st->language()};
        // Copied out because opts is moved into open() while the callback still needs both flags.
        const bool multiple = opts.multiple, directory = opts.directory;
        // Dialogs supplied in the config take precedence over the GTK ones.
        auto & dialogs = st->config.dialogs ? *st->config.dialogs : static_cast<Dialogs &>(st->gtk_dialogs);
        dialogs.open(std::move(opts), [st, reply = c.reply, multiple, directory](
                                          std::optional<std::vector<std::filesystem::path>> paths) {
            // A cancelled dialog answers null rather than an error. Catching the empty list here
            // also guarantees that list.front() below has an element.
            if (!paths || paths->empty()) {
                reply->resolve(nullptr);
                return;
            }
            json list = json::array();
            for (const auto & p : *paths) {
                // Allowed before the reply, so the page can write as soon as it learns the path.
                st->file_scope.allow(p, directory);
                list.push_back(p.string());
            }
            // The shape follows the request, not the number of picks: one pick of /a/b gives
            // ["/a/b"] with multiple set and "/a/b" without.
            reply->resolve(multiple ? list : list.front());
        });
    });
    b.add_plugin("plugin:dialog|save", [st](IpcCall c) {
        const auto & o = options_of(c.args);
        SaveDialogOptions opts{o.value("title", std::string()), o.value("defaultPath", std::string()), filters_of(o),
                               c.window_label, st->language()};
        auto & dialogs = st->config.dialogs ? *st->config.dialogs : static_cast<Dialogs &>(st->gtk_dialogs);
        // The callback holds its own share of the reply, since c ends with the handler.
        dialogs.save(std::move(opts), [st, reply = c.reply](std::optional<std::filesystem::path> path) {
            if (!path) {
                reply->resolve(nullptr);
                return;
            }
            // As in open, permission comes before the answer; false because a save picks a file,
            // not a directory.
            st->file_scope.allow(*path, false);
            reply->resolve(path->string());
        });
    });
    b.add_plugin("plugin:fs|write_text_file", [st](IpcCall c) {
        // C++ leaves the order of these two arguments open, so if both are missing the error may
        // name either.
        answer(c.reply, st->file_scope.write_text_file(string_arg(c.args, "path"), string_arg(c.args, "contents")));
    });

    b.add_plugin("plugin:shell|open", [st](IpcCall c) {
        // An explicit null counts as not given. contains() comes first because operator[] would
        // insert a missing key.
        if (c.args.contains("with") && !c.args["with"].is_null()) {
            c.reply->reject(std::string("不支持指定打开程序"));
            return;
        }
        // This call names its target "path" where the opener one uses "url"; both end in open_url.
        answer(c.reply, st->opener_api.open_url(string_arg(c.args, "path")));
    });
    b.add_plugin("plugin:opener|open_url",
                 [st](IpcCall c) { answer(c.reply, st->opener_api.open_url(string_arg(c.args, "url"))); });

    b.add_plugin("plugin:app|version", [st](IpcCall c) { c.reply->resolve(st->config.version); });
    b.add_plugin("plugin:app|name", [st](IpcCall c) { c.reply->resolve(st->config.app_name); });

    b.add_plugin("plugin:process|exit", [st](IpcCall c) {
        // Answered before the exit is requested, so the page's promise does not hang on a process
        // that is going away. Without "code" the exit code is 0.
        c.reply->resolve(nullptr);
        st->process_api.exit(c.args.value("code", 0));
    });
    b.add_plugin("plugin:process|restart", [st](IpcCall c) {
        // Same order as for exit: reply first, then restart.
        c.reply->resolve(nullptr);
        st->process_api.restart();
    });

    // autostart_api is dereferenced unchecked in these three handlers, so it must be set before a
    // page can call them.
    b.add_plugin("plugin:autostart|enable", [st](IpcCall c) { answer(c.reply, st->autostart_api->enable()); });
    b.add_plugin("plugin:autostart|disable", [st](IpcCall c) { answer(c.reply, st->autostart_api->disable()); });
    b.add_plugin("plugin:autostart|is_enabled", [st](IpcCall c) {
        auto r = st->autostart_api->is_enabled();
        r ? (void)c.reply->resolve(*r) : (void)c.reply->reject(r.error());
    });

    // No permission is asked for, so the answer is a constant and needs no state.
    b.add_plugin("plugin:notification|is_permission_granted", [](IpcCall c) { c.reply->resolve(true); });
    b.add_plugin("plugin:notification|notify", [st](IpcCall c) {
        // Title and body may each be missing and then go out as empty strings.
        const auto & o = options_of(c.args);
        answer(c.reply, st->notifier_api.notify(o.value("title", std::string()), o.value("body", std::string())));
    });
}

}  // namespace quorvel::platform::shell

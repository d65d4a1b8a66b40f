/*
 * Builds a lookup table of commands and routes each call to its handler by mode and by current
 * thread. Synchronous and asynchronous paths meet in one answering function, which turns a
 * handler's result into a resolve or a reject, while exceptions are caught around it and rejected
 * with their text.
 */
#include "app/dispatch.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvel::app {

namespace {
const logging::Logger log{"quorvel_lib::dispatch"};
}  // namespace

std::expected<CommandTable, std::string> CommandTable::build(std::vector<ipc::CommandSpec> rows) {
    CommandTable t;
    for (auto & row : rows) {
        if (row.name.empty()) return std::unexpected(std::string("命令名为空"));
        // Only the handler matching the mode counts: an Async row that fills just `handler` is
        // refused.
        const bool handled = row.mode == ipc::Mode::Async ? static_cast<bool>(row.async_handler) : static_cast<bool>(row.handler);
        if (!handled) return std::unexpected(fmt::format("命令 {} 没有处理函数", row.name));
        // Copied first because the row is moved from in the next statement, and the name is still
        // needed for the duplicate message.
        auto name = row.name;
        if (!t.rows_.emplace(name, std::make_shared<const ipc::CommandSpec>(std::move(row))).second)
            return std::unexpected(fmt::format("命令 {} 重复注册", name));
    }
    return t;
}

std::shared_ptr<const ipc::CommandSpec> CommandTable::find(std::string_view name) const {
    // The transparent hash and comparison let the view be looked up without building a
    // std::string.
    auto it = rows_.find(name);
    return it == rows_.end() ? nullptr : it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    out.reserve(rows_.size());
    for (const auto & [name, row] : rows_) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// The result is taken by value so that a success can be moved into the reply. A failure is
// rejected and returns early, so the encoding check sees successes only.
void answer(ipc::Result result, const platform::shell::IpcCall & call) {
    const auto & reply = call.reply;
    if (!result) {
        reply->reject(ipc::failure_to_json(result.error()));
        return;
    }
    // Encode once here so a value the page could never receive (text that is not UTF-8)
    // becomes a failure with the encoder's message instead of a mangled success.
    try {
        (void)result->dump();
    } catch (const nlohmann::json::exception & e) {
        reply->reject(e.what());
        return;
    }
    reply->resolve(std::move(*result));
}

// Owns the row and the call for the coroutine's whole life.
asio::awaitable<void> run_async_and_answer(std::shared_ptr<const ipc::CommandSpec> spec, platform::shell::IpcCall call) {
    // Refers into the coroutine's own copy of `call`, so it stays valid across the co_await.
    const auto & reply = call.reply;
    try {
        auto result = co_await spec->async_handler(call.args);
        answer(std::move(result), call);
        co_return;
    } catch (const std::exception & e) {
        log.error("[IPC] 命令异常 command={} error={}", spec->name, e.what());
        reply->reject(e.what());
    } catch (...) {
        log.error("[IPC] 命令异常 command={}", spec->name);
        reply->reject(fmt::format("command {} failed", spec->name));
    }
}

}  // namespace

void run_and_answer(const ipc::CommandSpec & spec, const platform::shell::IpcCall & call) {
    const auto & reply = call.reply;
    try {
        answer(spec.handler(call.args), call);
    } catch (const std::exception & e) {
        log.error("[IPC] 命令异常 command={} error={}", spec.name, e.what());
        reply->reject(e.what());
    } catch (...) {
        log.error("[IPC] 命令异常 command={}", spec.name);
        reply->reject(fmt::format("command {} failed", spec.name));
    }
}

bool Dispatcher::dispatch_command(platform::shell::IpcCall call) const {
    auto spec = table_.find(call.name);
    // Returns before the reply is touched, leaving the call for the shell to answer.
    if (!spec) return false;
    if (spec->mode == ipc::Mode::Async) {
        // `spec` is copied, not moved, so the coroutine holds its own share of the row after this
        // function returns.
        runtime_.spawn_detached(run_async_and_answer(spec, std::move(call)));
    } else if (main_.is_main_thread()) {
        run_and_answer(*spec, call);
    } else {
        // The closure owns the row and the call because this frame is gone by the time the main
        // thread runs it. True is returned below before the handler has run, so it means accepted,
        // not finished.
        main_.post([spec, call = std::move(call)] { run_and_answer(*spec, call); });
    }
    return true;
}

}  // namespace quorvel::app

#pragma once
// The one handler of the front end's commands: finds the command by its exact name, runs a
// synchronous command on the main thread before returning, and starts an asynchronous one as a
// coroutine of its own on the run time's io pool at once. Every accepted call is answered exactly
// once.
//
// Writing an asynchronous command (the only way; see the example in ipc/command.h):
//   - the row is `ipc::async_command(name, handler)`, the handler a coroutine returning
//     `ipc::AsyncResult`;
//   - anything that waits is awaited: `co_await lock.async_lock()`, `co_await engines.init_with_model(..)`,
//     `co_await runtime::sleep_for(d)`; never `.get()`/`.wait()` on a future, a blocking lock or a
//     sleep, which would hold one of the few io threads for as long as the wait lasts;
//   - work that computes or does I/O of size runs on the blocking pool: `co_await rt.run_blocking(fn)`
//     (name a capturing lambda, or a braced temporary, in a local variable first: see ipc/command.h);
//   - exclusion between calls lies in the operation (an AsyncMutex, a FairRwLock), never in the
//     dispatcher: any number of calls, also of one command, run at once.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/command.h"
#include "platform/shell/ipc.h"
#include "runtime/main_thread.h"
#include "runtime/runtime.h"

namespace quorvel::app {

// The commands of this build, fixed once the process is wired. Names match byte for byte.
class CommandTable {
public:
    // Fails with the first name that two rows share (or an empty name, or a row without the handler
    // its mode needs): a table built from module rows must not silently shadow one of them.
    static std::expected<CommandTable, std::string> build(std::vector<ipc::CommandSpec> rows);

    std::shared_ptr<const ipc::CommandSpec> find(std::string_view name) const;
    std::vector<std::string> names() const;  // sorted
    std::size_t size() const { return rows_.size(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::shared_ptr<const ipc::CommandSpec>, Hash, std::equal_to<>> rows_;
};

class Dispatcher {
public:
    Dispatcher(CommandTable table, runtime::MainThread & main, runtime::Runtime & runtime)
        : table_(std::move(table)), main_(main), runtime_(runtime) {}

    // False for an unknown name: the call is left unanswered for the shell's not-found failure.
    // The shell calls this on the main thread; a synchronous command reached from another thread
    // is moved to the main thread (answered later) so toolkit work never leaves it.
    bool dispatch_command(platform::shell::IpcCall call) const;

    const CommandTable & table() const { return table_; }

private:
    CommandTable table_;
    runtime::MainThread & main_;
    runtime::Runtime & runtime_;
};

// Runs one handler and answers: the result as JSON, a failure in its own form (a CommandError
// object or a text), a result that cannot be encoded as the encoder's text; a handler that throws
// is answered with the exception's text.
void run_and_answer(const ipc::CommandSpec & spec, const platform::shell::IpcCall & call);

}  // namespace quorvel::app

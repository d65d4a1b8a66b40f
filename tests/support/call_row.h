#pragma once
// Runs one command row the way the dispatcher does and waits for its answer: a synchronous row on
// this thread, an asynchronous one as a coroutine on `rt`.
#include "ipc/command.h"
#include "runtime/runtime.h"

namespace quorvel::testing {

inline ipc::Result call_row(const ipc::CommandSpec & row, const nlohmann::json & args, runtime::Runtime & rt) {
    if (row.mode == ipc::Mode::Sync) return row.handler(args);
    return rt.spawn(row.async_handler(args)).get();
}

// Runs a coroutine on `rt` and waits for its result on this (plain) thread.
template <class T> T await_on(runtime::Runtime & rt, asio::awaitable<T> task) { return rt.spawn(std::move(task)).get(); }

}  // namespace quorvel::testing

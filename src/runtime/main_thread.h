#pragma once
// Posting work to the main (UI event-loop) thread. The GTK shell implements it; tests use a fake
// loop. A plain thread that needs a result waits on the returned future; a coroutine awaits it.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "runtime/detail/blocking_state.h"

namespace quorvel::runtime {

class MainThread {
public:
    virtual ~MainThread() = default;
    // Queues fn to run on the main thread; never runs it inline.
    virtual void post(std::function<void()> fn) = 0;
    virtual bool is_main_thread() const = 0;
};

// Runs fn on the main thread and hands back its result. Called on the main thread itself it runs
// fn at once (waiting on the future there would deadlock).
template <class F> auto call_on_main(MainThread & main, F fn) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    if (main.is_main_thread())
        (*task)();
    else
        main.post([task] { (*task)(); });
    return fut;
}

// For a coroutine: runs fn on the main thread and awaits its result; the coroutine's own thread is
// free meanwhile. `fn` must be copyable. Rethrows what fn threw.
template <class F> auto run_on_main(MainThread & main, F fn) -> asio::awaitable<std::invoke_result_t<F &>> {
    using R = std::invoke_result_t<F &>;
    auto st = std::make_shared<detail::BlockingState<R>>();
    main.post([st, fn = std::move(fn)]() mutable { st->run(fn); });
    return detail::await_blocking(std::move(st));
}

}  // namespace quorvel::runtime

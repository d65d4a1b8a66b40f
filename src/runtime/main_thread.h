#pragma once
// Posting work to the main (UI event-loop) thread. The GTK shell implements it; tests use a fake
// loop. Code on other threads that needs a result waits on the returned future.
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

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

}  // namespace quorvel::runtime

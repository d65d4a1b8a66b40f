#pragma once
// Main-thread work awaited from a coroutine: the work is posted to the main loop and the coroutine
// suspends until it has run, so no thread of the run time waits for the main loop meanwhile.
#include <exception>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/detail/blocking_state.h"
#include "runtime/main_thread.h"

namespace quorvel::runtime {

// Runs fn on the main thread and resumes the awaiting coroutine on its own executor with fn's
// result, or rethrows what fn threw. On the main thread itself fn runs at once. Work that the main
// loop drops without running it (the loop has ended) ends the wait with std::runtime_error.
template <class F> asio::awaitable<std::invoke_result_t<F &>> await_on_main(MainThread & main, F fn) {
    using R = std::invoke_result_t<F &>;
    using State = detail::BlockingState<R>;
    auto st = std::make_shared<State>();
    if (main.is_main_thread()) {
        st->run(fn);
        return detail::await_blocking(std::move(st));
    }
    struct Job {
        Job(std::shared_ptr<State> s, F f) : st(std::move(s)), fn(std::move(f)) {}
        Job(const Job &) = delete;
        Job & operator=(const Job &) = delete;
        ~Job() {
            if (!ran) st->fail(std::make_exception_ptr(std::runtime_error("the main loop ended before the work ran")));
        }
        std::shared_ptr<State> st;
        F fn;
        bool ran = false;
    };
    auto job = std::make_shared<Job>(st, std::move(fn));
    main.post([job = std::move(job)] {
        job->ran = true;
        job->st->run(job->fn);
    });
    return detail::await_blocking(std::move(st));
}

}  // namespace quorvel::runtime

#pragma once
// Calls into a peer that may stop answering (the sound server): each runs on the blocking pool and
// is awaited at most a time limit. A call past its limit still holds its pool thread until the
// peer lets go, so while `max_late` of them are still running, new calls are refused at once
// instead of filling the pool one hung thread after another.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"

namespace quorvel::runtime {

class LimitedCalls {
public:
    LimitedCalls(Runtime & rt, std::chrono::milliseconds limit, std::size_t max_late = 2)
        : rt_(rt), limit_(limit), max_late_(max_late) {}

    std::chrono::milliseconds limit() const { return limit_; }
    // Calls past their limit that have not ended yet.
    std::size_t late() const { return late_->load(); }

    // fn's result, or none when it gave none within the limit (or was refused because too many
    // late calls still run). Rethrows what fn threw. fn must return a value.
    template <class F> asio::awaitable<std::optional<std::invoke_result_t<F &>>> call(F fn) {
        using R = std::invoke_result_t<F &>;
        static_assert(!std::is_void_v<R>, "a limited call returns a value");
        if (late_->load() >= max_late_) co_return std::nullopt;
        auto flag = std::make_shared<Flag>();
        auto job = [fn = std::move(fn), flag, late = late_]() mutable -> R {
            const Ended ended{flag, late};
            return fn();
        };
        auto task = rt_.spawn_blocking_shared(std::move(job));
        auto answer = co_await task.async_get_for(limit_);
        if (!answer) {
            std::lock_guard lock(flag->mu);
            if (!flag->done) {
                flag->abandoned = true;
                late_->fetch_add(1);
            }
        }
        co_return answer;
    }

private:
    struct Flag {
        std::mutex mu;
        bool done = false;
        bool abandoned = false;
    };
    // Marks the call ended when the job returns or throws; a call already counted late leaves the count.
    struct Ended {
        std::shared_ptr<Flag> flag;
        std::shared_ptr<std::atomic<std::size_t>> late;
        ~Ended() {
            std::lock_guard lock(flag->mu);
            flag->done = true;
            if (flag->abandoned) late->fetch_sub(1);
        }
    };

    Runtime & rt_;
    std::chrono::milliseconds limit_;
    std::size_t max_late_;
    std::shared_ptr<std::atomic<std::size_t>> late_ = std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace quorvel::runtime

#include "runtime/runtime.h"

#include <algorithm>

#include <asio/steady_timer.hpp>

#include "logging/log.h"
#include "runtime/describe.h"

namespace quorvel::runtime {

namespace {
const logging::Logger log{"quorvel_lib::runtime"};
thread_local const Runtime * current_runtime = nullptr;

// Destroys the handlers an io_context still holds, coroutine frames included, ahead of its
// destructor, the only place Asio does it otherwise. Its timers, strands and sockets stay valid;
// what they start later is dropped. (The shutdown is protected; naming it through a class derived
// from the context is what the language allows.)
void destroy_pending_handlers(asio::io_context & io) {
    struct Access : asio::io_context {
        static void shut_down(asio::io_context & ctx) {
            void (asio::execution_context::*shutdown_services)() = &Access::shutdown;
            (ctx.*shutdown_services)();
        }
    };
    Access::shut_down(io);
}
}  // namespace

namespace detail {

struct TimerState : std::enable_shared_from_this<TimerState> {
    TimerState(asio::io_context & io, std::optional<Clock::duration> period, std::function<void()> fn)
        : timer(io), period(period), fn(std::move(fn)) {}

    void arm(Clock::time_point at) {  // under m
        timer.expires_at(at);
        timer.async_wait([self = shared_from_this()](std::error_code ec) { self->fire(ec); });
    }

    void fire(std::error_code ec) {
        Clock::time_point next;
        {
            std::lock_guard lk(m);
            if (ec || cancelled) return;
            running_on = std::this_thread::get_id();
            if (!period) {
                finished = true;
            } else {
                // Skip ticks missed while the pool was busy rather than firing them in a burst.
                next = timer.expiry() + *period;
                for (auto now = Clock::now(); next <= now;) next += *period;
            }
        }
        try {
            fn();
        } catch (...) {
            log.error("[运行时] 定时任务异常 error={}", describe(std::current_exception(), "unknown"));
        }
        std::lock_guard lk(m);
        running_on = {};
        idle.notify_all();
        if (period && !cancelled) arm(next);
    }

    bool cancel() {
        std::unique_lock lk(m);
        const bool was_active = !cancelled && !finished;
        cancelled = true;
        timer.cancel();
        // Owners drop the handle before what the callback uses: let a running tick end first.
        if (running_on != std::this_thread::get_id())
            idle.wait(lk, [&] { return running_on == std::thread::id{}; });
        return was_active;
    }

    bool active() const {
        std::lock_guard lk(m);
        return !cancelled && !finished;
    }

    mutable std::mutex m;
    asio::steady_timer timer;
    const std::optional<Clock::duration> period;
    const std::function<void()> fn;
    std::condition_variable idle;
    std::thread::id running_on;  // the io thread inside fn, if any
    bool cancelled = false;
    bool finished = false;
};

}  // namespace detail

TimerHandle & TimerHandle::operator=(TimerHandle && o) noexcept {
    if (this != &o) {
        cancel();
        st_ = std::move(o.st_);
    }
    return *this;
}

TimerHandle::~TimerHandle() { cancel(); }

bool TimerHandle::cancel() { return st_ && st_->cancel(); }

bool TimerHandle::active() const { return st_ && st_->active(); }

Runtime::Runtime(RuntimeOptions options)
    : work_(asio::make_work_guard(io_)), blocking_(std::max<std::size_t>(1, options.blocking_threads)) {
    const auto n = std::max<std::size_t>(1, options.io_threads);
    io_threads_.reserve(n);
    for (std::size_t i = 0; i < n; ++i) io_threads_.emplace_back([this] { io_thread_main(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::io_thread_main() {
    current_runtime = this;
    for (;;) {
        try {
            io_.run();
            return;
        } catch (...) {
            // A handler threw; keep serving the others.
            log.error("[运行时] 异步任务异常 error={}", describe(std::current_exception(), "unknown"));
        }
    }
}

bool Runtime::on_io_thread() const { return current_runtime == this; }

bool Runtime::blocking_closed() const {
    std::lock_guard lk(state_m_);
    return shut_down_;
}

void Runtime::shutdown() {
    {
        std::lock_guard lk(state_m_);
        if (shut_down_) return;
        shut_down_ = true;
    }
    work_.reset();
    io_.stop();
    for (auto & t : io_threads_) t.join();
    io_threads_.clear();
    blocking_.join();
    destroy_pending_handlers(io_);
}

void Runtime::log_detached_failure(std::exception_ptr e) {
    log.error("[运行时] 后台任务异常结束 error={}", describe(e, "unknown"));
}

TimerHandle Runtime::after(Clock::duration delay, std::function<void()> fn) {
    auto st = std::make_shared<detail::TimerState>(io_, std::nullopt, std::move(fn));
    std::lock_guard lk(st->m);
    st->arm(Clock::now() + delay);
    return TimerHandle(st);
}

TimerHandle Runtime::every(Clock::duration period, std::function<void()> fn) {
    auto st = std::make_shared<detail::TimerState>(io_, period, std::move(fn));
    std::lock_guard lk(st->m);
    st->arm(Clock::now() + period);
    return TimerHandle(st);
}

asio::awaitable<void> sleep_until(Clock::time_point t) {
    asio::steady_timer timer(co_await asio::this_coro::executor, t);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_for(Clock::duration d) { co_await sleep_until(Clock::now() + d); }

}  // namespace quorvel::runtime

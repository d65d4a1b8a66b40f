#pragma once
// Glue between our wait queues and Asio completion handlers.
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/associated_executor.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

namespace quorvel::runtime::detail {

// A handler parked in one of our queues belongs to the queue, not to the executor's context, so
// Asio cannot destroy it when the context goes. This service does: on the context's shutdown it
// destroys every handler still parked (the coroutine frames behind them with it), and a queue that
// completes such a waiter later finds an empty cell instead of posting to a dead context.
class ParkedHandlers : public asio::execution_context::service {
public:
    using key_type = ParkedHandlers;
    inline static asio::execution_context::id id;

    struct Cell {
        std::mutex m;
        std::move_only_function<void()> abandon;  // drops the handler; empty once taken
        std::list<std::shared_ptr<Cell>>::iterator pos;
        ParkedHandlers * owner = nullptr;
    };

    explicit ParkedHandlers(asio::execution_context & ctx) : service(ctx) {}

    void add(const std::shared_ptr<Cell> & cell) {
        std::lock_guard lk(m_);
        cell->owner = this;
        cell->pos = cells_.insert(cells_.end(), cell);
    }
    void remove(Cell & cell) {
        std::lock_guard lk(m_);
        if (cell.owner) cells_.erase(cell.pos);
        cell.owner = nullptr;
    }

private:
    void shutdown() override {
        std::list<std::shared_ptr<Cell>> cells;
        {
            std::lock_guard lk(m_);
            cells.swap(cells_);
            for (auto & c : cells) c->owner = nullptr;
        }
        for (auto & c : cells) {
            std::move_only_function<void()> drop;
            {
                std::lock_guard lk(c->m);
                drop = std::move(c->abandon);
            }
            if (drop) drop();
        }
    }

    std::mutex m_;
    std::list<std::shared_ptr<Cell>> cells_;
};

// Type-erases an Asio completion handler into a callable that posts the handler to its associated
// executor. The queues call it after dropping their internal mutex, from whatever thread released
// or sent; posting (never invoking inline) keeps a coroutine on its own executor. The executor's
// work count is held meanwhile so that an io_context does not run dry under a waiting operation.
template <class... Args, class Handler> std::move_only_function<void(Args...)> posting_completion(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto & registry = asio::use_service<ParkedHandlers>(asio::query(work, asio::execution::context));
    auto cell = std::make_shared<ParkedHandlers::Cell>();
    // Both the handler and the work count live in one object that either completion or shutdown
    // takes, exactly once.
    auto held = std::make_shared<std::optional<std::pair<Handler, decltype(work)>>>(
        std::in_place, std::move(handler), std::move(work));
    cell->abandon = [held]() mutable { held->reset(); };
    registry.add(cell);
    return [cell, held, &registry](Args... args) mutable {
        std::optional<std::pair<Handler, decltype(work)>> taken;
        {
            std::lock_guard lk(cell->m);
            if (!cell->abandon) return;  // the context shut down: nothing left to resume
            cell->abandon = nullptr;
            taken.emplace(std::move(**held));
            held->reset();
        }
        registry.remove(*cell);
        auto ex = taken->second;
        asio::post(ex, [h = std::move(taken->first), work = std::move(taken->second),
                        ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
    };
}

// Completion callbacks collected under a queue's mutex and run once it is released.
class Wakeups {
public:
    void add(std::move_only_function<void()> fn) { fns_.push_back(std::move(fn)); }
    void run() {
        for (auto & fn : fns_) fn();
        fns_.clear();
    }

private:
    std::vector<std::move_only_function<void()>> fns_;
};

}  // namespace quorvel::runtime::detail

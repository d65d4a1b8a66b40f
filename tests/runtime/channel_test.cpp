/*
 * Drives a multi-producer channel through its blocking, coroutine, try and callback forms, on
 * bounded and unbounded queues. Senders are copied, one to each producer, and the receiver sees
 * the end once all of them are gone and the queue is drained; closing or destroying the receiver
 * instead turns sends into errors that carry the value back. The tests that take the receiver away
 * from waiting senders first poll size(), and results come back through futures or joined threads,
 * so the checks read settled data.
 */
#include "runtime/channel.h"

#include <atomic>
#include <future>
#include <map>
#include <ostream>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "test_util.h"

namespace quorvel::runtime {
namespace {

using test::eventually;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Item {
    int producer;
    int seq;
};

struct ProducersCase {
    const char * name;
    std::size_t capacity;  // 0: unbounded
    bool async_producers;
    bool async_consumer;
};

// GoogleTest finds this overload by argument-dependent lookup; without it a failing case would be
// printed as raw bytes.
void PrintTo(const ProducersCase & c, std::ostream * os) { *os << c.name; }

class ManyProducers : public testing::TestWithParam<ProducersCase> {};

// Every item arrives exactly once, in order per producer, and the end comes after the last one
// when the last sender goes.
TEST_P(ManyProducers, DeliverEverythingThenTheEnd) {
    const auto & c = GetParam();
    constexpr int kProducers = 4, kItems = 300;
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto [tx, rx] = c.capacity ? channel<Item>(c.capacity) : unbounded_channel<Item>();

    // Sender and index are parameters, not captures, so they live in the coroutine's own frame;
    // each sender goes when its coroutine ends.
    auto produce_async = [](Sender<Item> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
            auto r = co_await tx.async_send(Item{p, i});
            // ASSERT_TRUE would not compile here, since its plain return is not allowed in a
            // coroutine; the exception reaches the test through f.get().
            if (!r) throw std::runtime_error("closed early");
        }
    };
    std::vector<std::thread> threads;
    std::vector<std::future<void>> coros;
    for (int p = 0; p < kProducers; ++p) {
        if (c.async_producers) {
            coros.push_back(rt.spawn(produce_async(tx, p)));
        } else {
            threads.emplace_back([tx, p]() mutable {
                for (int i = 0; i < kItems; ++i) ASSERT_TRUE(tx.send(Item{p, i}));
            });
        }
    }
    { auto last_copy_here = std::move(tx); }

    // Only the producers' copies of tx remain, so the receive loops below end when the last
    // producer finishes. Keeping one here would leave them waiting for ever.
    std::vector<Item> got;
    if (c.async_consumer) {
        auto consume = [](Receiver<Item> & rx, std::vector<Item> & out) -> asio::awaitable<void> {
            while (auto item = co_await rx.async_recv()) out.push_back(*item);
        };
        rt.spawn(consume(rx, got)).get();
    } else {
        while (auto item = rx.recv()) got.push_back(*item);
    }
    // Joining comes after the receiving: with capacity 1, the producers can't get through their
    // 300 sends until someone takes items out, so joining first would hang.
    for (auto & t : threads) t.join();
    for (auto & f : coros) f.get();

    ASSERT_EQ(got.size(), std::size_t(kProducers * kItems));
    std::map<int, int> next;
    // next starts each producer at 0 and steps once per item, so a repeat, gap or swap shows:
    // after seq 0 and 1, a 3 fails against 2.
    for (const auto & item : got) EXPECT_EQ(item.seq, next[item.producer]++) << "producer " << item.producer;
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

INSTANTIATE_TEST_SUITE_P(Channels, ManyProducers,
                         testing::Values(ProducersCase{"bounded1_threads", 1, false, false},
                                         ProducersCase{"bounded4_coroutines", 4, true, true},
                                         ProducersCase{"bounded2_mixed", 2, false, true},
                                         ProducersCase{"unbounded_threads", 0, false, false},
                                         ProducersCase{"unbounded_coroutines", 0, true, true}),
                         [](const auto & info) { return std::string(info.param.name); });

// Senders blocked on a full channel when the receiver closes it get their values back; every value
// accepted before the close is still received, then the end.
TEST(Channel, CloseWhileSending) {
    constexpr int kProducers = 4;
    auto [tx, rx] = channel<Item>(2);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    // Sized before the threads start, and each thread touches its own element alone, so no lock is
    // needed.
    std::vector<std::vector<int>> refused(kProducers);
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([tx, p, &accepted, &refused]() mutable {
            for (int i = 0;; ++i) {
                auto r = tx.send(Item{p, i});
                if (!r) {
                    refused[p].push_back(r.error().value.seq);
                    EXPECT_EQ(r.error().value.producer, p);
                    EXPECT_FALSE(tx.send(Item{p, i + 1}));  // stays closed
                    return;
                }
                ++accepted;
            }
        });
    }
    { auto drop = std::move(tx); }

    int received = 0;
    for (; received < 50; ++received) ASSERT_TRUE(rx.recv());
    ASSERT_TRUE(eventually([&] { return rx.size() == 2; }));  // full, so producers are waiting
    rx.close();
    for (auto & t : threads) t.join();
    while (rx.recv()) ++received;

    // With 50 taken and 2 left in the queue at the close, both sides come to 52. A lost value
    // would make received smaller, a refused value still queued would make it larger.
    EXPECT_EQ(received, accepted.load());
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(refused[p].size(), 1u) << "producer " << p;
}

TEST(Channel, TryOperationsReportFullEmptyAndClosed) {
    using Kind = TrySendError<int>::Kind;
    auto [tx, rx] = channel<int>(1);
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
    EXPECT_TRUE(tx.try_send(1));
    auto full = tx.try_send(2);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, Kind::Full);
    EXPECT_EQ(full.error().value, 2);

    rx.close();
    auto closed = tx.try_send(3);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Kind::Closed);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(rx.try_recv(), 1);  // accepted before the close
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::Closed);
}

TEST(Channel, DroppedReceiverWakesABlockedSender) {
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.send(1));
    auto receiver = std::make_unique<Receiver<int>>(std::move(rx));
    std::promise<std::expected<void, SendError<int>>> result;
    // The one slot is taken and nothing receives, so this send can end only through the receiver's
    // destruction.
    std::thread t([&] { result.set_value(tx.send(2)); });
    ASSERT_TRUE(eventually([&] { return receiver->size() == 1; }));
    std::this_thread::sleep_for(2ms);  // let the sender block (the outcome is the same if it has not)
    receiver.reset();
    auto r = result.get_future().get();
    t.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().value, 2);
}

// Callback form: the completion runs on the executor bound to it.
TEST(Channel, CallbackReceiveRunsOnItsExecutor) {
    Runtime rt({.io_threads = 1, .blocking_threads = 1});
    auto [tx, rx] = channel<int>(2);
    std::promise<std::pair<bool, std::optional<int>>> got;
    rx.async_recv(asio::bind_executor(rt.executor(), [&](std::error_code ec, std::optional<int> v) {
        got.set_value({!ec && rt.on_io_thread(), v});
    }));
    std::thread([tx = std::move(tx)]() mutable { ASSERT_TRUE(tx.send(9)); }).join();
    EXPECT_EQ(got.get_future().get(), (std::pair<bool, std::optional<int>>{true, 9}));
}

// A receive abandoned by a select-style race must not swallow the next item.
TEST(Channel, CancelledReceiveLosesNothing) {
    Runtime rt({.io_threads = 2, .blocking_threads = 1});
    auto [tx, rx] = unbounded_channel<int>();
    auto race = [&]() -> asio::awaitable<std::size_t> {
        // The variant's index tells the winner: 0 for the receive, 1 for the sleep. Nothing has
        // been sent yet, so the sleep wins and the receive is cancelled.
        auto r = co_await (rx.async_recv() || sleep_for(10ms));
        co_return r.index();
    };
    EXPECT_EQ(rt.spawn(race()).get(), 1u);
    ASSERT_TRUE(tx.send(7));
    // A waiter left behind by the race could have been handed the 7, and this would find the queue
    // empty.
    EXPECT_EQ(rx.try_recv(), 7);

    // And a cancelled async send on a full channel leaves the queue usable.
    auto [btx, brx] = channel<int>(1);
    ASSERT_TRUE(btx.try_send(1));
    auto send_race = [&]() -> asio::awaitable<std::size_t> {
        auto r = co_await (btx.async_send(2) || sleep_for(10ms));
        co_return r.index();
    };
    EXPECT_EQ(rt.spawn(send_race()).get(), 1u);
    // The cancelled 2 must not follow the 1, nor may its waiter claim the slot that this receive
    // frees, which the try_send of 3 relies on.
    EXPECT_EQ(brx.try_recv(), 1);
    EXPECT_EQ(brx.try_recv().error(), TryRecvError::Empty);
    EXPECT_TRUE(btx.try_send(3));
}

}  // namespace
}  // namespace quorvel::runtime

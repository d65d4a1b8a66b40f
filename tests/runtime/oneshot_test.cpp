/*
 * Checks a channel that carries a single value from one sender to one receiver, across threads.
 * The receiver may block, wait with a limit, poll or await; a send consumes its sender, hence the
 * std::move at each call. Either side going away is reported to the other: the receiver gets
 * SenderDropped, and the sender sees is_closed() and a failed send.
 */
#include "runtime/oneshot.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.h"
#include "test_util.h"

namespace quorvel::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, ValueCrossesThreadsToBlockingAndAsyncReceivers) {
    {
        auto [tx, rx] = oneshot<std::string>();
        std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(std::move(tx).send("hello")); });
        EXPECT_EQ(rx.recv(), "hello");
        t.join();
    }
    {
        Runtime rt({.io_threads = 1, .blocking_threads = 1});
        auto [tx, rx] = oneshot<std::string>();
        auto wait = [&]() -> asio::awaitable<std::expected<std::string, OneshotError>> {
            co_return co_await rx.async_recv();
        };
        auto got = rt.spawn(wait());
        std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send("hi"); });
        EXPECT_EQ(got.get(), "hi");
        t.join();
    }
}

// The sender goes away without sending, before or after the receiver starts waiting.
TEST(Oneshot, DroppedSenderWakesTheReceiver) {
    for (bool drop_first : {true, false}) {
        for (bool async : {false, true}) {
            SCOPED_TRACE(testing::Message() << "drop_first=" << drop_first << " async=" << async);
            Runtime rt({.io_threads = 1, .blocking_threads = 1});
            auto [tx, rx] = oneshot<int>();
            auto sender = std::make_unique<OneshotSender<int>>(std::move(tx));
            // The dropper's later reset() then finds an empty pointer and does nothing; without
            // this early drop, its 5 ms delay gives the receiver time to start waiting.
            if (drop_first) sender.reset();
            std::thread dropper([&] {
                std::this_thread::sleep_for(5ms);
                sender.reset();
            });
            // Starts out holding the value 0, so the check below passes only if a receive replaced
            // it with an error.
            std::expected<int, OneshotError> r;
            if (async) {
                auto wait = [&]() -> asio::awaitable<std::expected<int, OneshotError>> {
                    co_return co_await rx.async_recv();
                };
                r = rt.spawn(wait()).get();
            } else {
                r = rx.recv();
            }
            dropper.join();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), OneshotError::SenderDropped);
        }
    }
}

TEST(Oneshot, ReceiverSideStates) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_EQ(rx.try_recv().error(), OneshotError::Empty);
    // Running out of time leaves the receiver usable: the value sent next still arrives.
    EXPECT_EQ(rx.recv_for(5ms).error(), OneshotError::Timeout);
    EXPECT_TRUE(std::move(tx).send(3));
    EXPECT_EQ(rx.try_recv(), 3);
    EXPECT_EQ(rx.try_recv().error(), OneshotError::SenderDropped);  // consumed
}

TEST(Oneshot, SendToADroppedReceiverFails) {
    auto [tx, rx] = oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(std::move(tx).send(1));
}

}  // namespace
}  // namespace quorvel::runtime

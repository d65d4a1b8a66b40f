// The owner of the spare keycodes with no X server to talk to (its keymap work fails): one keyboard
// holds the lease at a time, a deferred clear keeps it until the clear ran, keycodes that could not
// be cleared stay noted, and a quit ends both a wait for the lease and the pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/input/spare_keycodes.h"

using namespace std::chrono_literals;
using quorvel::platform::input::SpareKeycodes;

namespace {

constexpr const char * kNoServer = ":65000";

TEST(SpareKeycodes, ADeferredClearHoldsTheLeaseUntilItRan) {
    SpareKeycodes owner(std::nullopt, kNoServer);
    auto first = owner.acquire();
    ASSERT_TRUE(first);
    std::atomic<bool> second{false};
    std::thread other([&] { second = owner.acquire().has_value(); });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(second);
    const auto t0 = std::chrono::steady_clock::now();
    owner.binding({{200, 0x01004e00}});
    owner.clear_later({200}, t0 + 200ms, std::move(*first));
    first.reset();
    other.join();
    EXPECT_TRUE(second);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);
    // The clear failed: the keycode is still noted, and the quit tries again.
    auto put = owner.put_back();
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error(), "无法连接 X 服务器");
}

TEST(SpareKeycodes, AQuitEndsTheWaitForTheLeaseAndThePause) {
    std::optional<std::optional<SpareKeycodes::Lease>> waited;
    {
        SpareKeycodes owner(std::nullopt, kNoServer);
        auto lease = owner.acquire();
        ASSERT_TRUE(lease);
        owner.clear_later({200}, std::chrono::steady_clock::now() + 1h, std::move(*lease));
        lease.reset();
        std::thread other([&] { waited.emplace(owner.acquire()); });
        std::this_thread::sleep_for(50ms);
        owner.stop();
        other.join();
        EXPECT_FALSE(owner.acquire());
    }  // the owner goes without waiting out the hour
    ASSERT_TRUE(waited);
    EXPECT_FALSE(*waited);
}

}  // namespace

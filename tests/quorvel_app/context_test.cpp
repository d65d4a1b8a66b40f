// The shell context: built on a thread of its own with an 8 MiB stack; a throw there ends the
// process with exit code 101.
#include <gtest/gtest.h>
#include <pthread.h>

#include <stdexcept>
#include <thread>

#include "app/shell_context.h"

namespace quorvel::app {
namespace {

TEST(ShellContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    std::thread::id built_on;
    auto ctx = build_context_on_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        built_on = std::this_thread::get_id();
        return generate_context();
    });
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_NE(built_on, std::this_thread::get_id());
    EXPECT_EQ(ctx.product_name, "Quorvel");
    EXPECT_EQ(ctx.identifier, "com.quorvel.app");
    EXPECT_EQ(ctx.widget.label, "widget");
    EXPECT_FALSE(ctx.version.empty());
    auto page = ctx.assets->load("/index.html");
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<h1>Quorvel</h1>"), std::string::npos);
}

TEST(ShellContextDeathTest, AThrowWhileBuildingEndsTheProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_context_on_thread([]() -> ShellContext { throw std::runtime_error("配置损坏"); }),
                ::testing::ExitedWithCode(101), "thread panicked while building the shell context: 配置损坏");
}

}  // namespace
}  // namespace quorvel::app

// The shell context: built on a thread of its own with an 8 MiB stack; a throw there ends the
// process with exit code 101.
#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "paths/data_dir.h"
#include "app/shell_context.h"

namespace fs = std::filesystem;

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
    EXPECT_EQ(ctx.identifier, "Quorvel");
    EXPECT_EQ(ctx.identifier, paths::kAppIdentifier);  // the directories the app uses carry the same name
    EXPECT_EQ(ctx.widget.label, "widget");
    EXPECT_EQ(ctx.version, "1.6.2");
    EXPECT_EQ(ctx.declared.package.version, ctx.version);
    ASSERT_TRUE(ctx.authority);
    EXPECT_FALSE(ctx.authority->allows("plugin:window|close", "onboarding"));
    EXPECT_TRUE(ctx.assets->load("/index.html"));
}

// The front end in the program is the folder it was packed from, byte for byte, every page of it
// served with the type of its kind; what is not in the folder is not found.
TEST(ShellContext, EmbeddedFrontEndEqualsTheFolderItWasBuiltFrom) {
    const fs::path root = QUORVEL_FRONT_END_DIR;
    const auto table = front_end_assets();
    platform::shell::EmbeddedAssets assets(table);
    std::size_t files = 0, scripts = 0;
    for (const auto & e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        ++files;
        const auto path = "/" + fs::relative(e.path(), root).generic_string();
        std::ifstream in(e.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(assets.load(path), bytes) << path;
        if (path.ends_with(".js")) ++scripts;
    }
    EXPECT_EQ(table.size(), files);
    for (const auto & a : table) EXPECT_TRUE(a.brotli) << a.path;  // stored compressed
    EXPECT_EQ(front_end_script_hashes().size(), scripts);
    for (const auto & h : front_end_script_hashes()) {
        EXPECT_TRUE(h.hash.starts_with("'sha256-")) << h.path;
        EXPECT_EQ(h.hash.size(), 53u) << h.path;
    }
    // Both entry documents, each window's page.
    EXPECT_TRUE(assets.load("/index.html"));
    EXPECT_TRUE(assets.load("/floating.html"));
    EXPECT_FALSE(assets.load("/no-such-file.js"));
}

TEST(ShellContextDeathTest, AThrowWhileBuildingEndsTheProcessWith101) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(build_context_on_thread([]() -> ShellContext { throw std::runtime_error("配置损坏"); }),
                ::testing::ExitedWithCode(101), "thread panicked while building the shell context: 配置损坏");
}

}  // namespace
}  // namespace quorvel::app

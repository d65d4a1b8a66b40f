// The dispatcher through the fake shell: exact names, where each mode runs, when the answer
// arrives, and how results and failures are encoded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "app/dispatch.h"
#include "runtime/async_mutex.h"
#include "error/command_error.h"
#include "platform/shell/fake_shell.h"

namespace quorvel::app {
namespace {

using nlohmann::json;
using platform::shell::FakeShell;
using namespace std::chrono_literals;

// Polls without blocking: a zero wait reports ready only when the answer has already been set,
// which lets a test tell "answered by now" from "answered later".
template <class T> bool ready(const std::future<T> & f) { return f.wait_for(0s) == std::future_status::ready; }

// Each test installs its own rows and calls them through the fake shell. Rows often capture the
// test's locals by reference while the fixture outlives the test body, so a test must collect its
// answers before it returns.
class DispatchTest : public ::testing::Test {
protected:
    // Installs the rows as the shell's command handler.
    void install(std::vector<ipc::CommandSpec> rows) {
        auto table = CommandTable::build(std::move(rows));
        // A refused table ends only install(), not the calling test: the failure is recorded, and
        // the test goes on without a dispatcher.
        ASSERT_TRUE(table) << table.error();
        dispatcher_ = std::make_unique<Dispatcher>(std::move(*table), shell_.main_thread(), rt_);
        // The handler reaches the dispatcher through `this`, so it uses whichever dispatcher_ was
        // installed last.
        shell_.set_command_handler([this](platform::shell::IpcCall c) { return dispatcher_->dispatch_command(std::move(c)); });
    }

    // Declaration order matters: dispatcher_ is built from the shell's main thread and rt_, so it
    // comes after both and is destroyed before them.
    FakeShell shell_;
    // Two io threads are few enough that commands which held a thread while waiting would soon
    // stall the others.
    runtime::Runtime rt_{runtime::RuntimeOptions{.io_threads = 2, .blocking_threads = 1}};
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(DispatchTest, OnlyTheExactNameIsHandled) {
    std::atomic<int> runs{0};
    install({{"get_hotwords", ipc::Mode::Sync, [&](const json &) -> ipc::Result { ++runs; return json(1); }}});
    // Near misses of one registered name: other case, a space at either end, one letter short, one
    // letter long, and empty. None may be trimmed or folded into a match.
    for (const char * name : {"Get_hotwords", "GET_HOTWORDS", "get_hotwords ", " get_hotwords", "get_hotword", "get_hotwordss", ""}) {
        SCOPED_TRACE(std::string("name '") + name + "'");
        auto a = shell_.invoke(name).get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, json(std::string("Command ") + name + " not found"));  // the shell's own answer
    }
    // Checked before the valid call, so the later count of 1 belongs to that call alone.
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(shell_.invoke("get_hotwords").get().value, json(1));
    EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTest, SyncCommandRunsOnTheMainThreadBeforeTheDispatchReturns) {
    std::thread::id ran_on;
    install({{"sync_cmd", ipc::Mode::Sync, [&](const json &) -> ipc::Result {
                  ran_on = std::this_thread::get_id();
                  return json("done");
              }}});
    auto f = shell_.invoke("sync_cmd");
    // Readiness is tested before get(), since get() would wait and so hide an answer that came
    // late.
    ASSERT_TRUE(ready(f));  // answered inside the dispatch
    EXPECT_EQ(f.get().value, json("done"));
    EXPECT_EQ(ran_on, std::this_thread::get_id());  // the fake shell's main thread is this one

    // Reached from another thread, the command still runs on the main thread, once it serves its queue.
    std::future<FakeShell::Answer> off;
    // The join makes sure `off` is assigned before it is read here; it does not wait for the
    // command itself.
    std::thread([&] { off = shell_.invoke("sync_cmd"); }).join();
    EXPECT_FALSE(ready(off));
    // The count shows that exactly one task was queued for the main thread by the off-thread call.
    EXPECT_EQ(shell_.fake_main.run_pending(), 1u);
    ASSERT_TRUE(ready(off));
    EXPECT_EQ(off.get().value, json("done"));
    // The second run overwrote ran_on, so this checks that run and not the first one.
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(DispatchTest, AsyncCommandIsAcceptedAtOnceAndRunsOnTheRunTime) {
    runtime::AsyncMutex gate;
    // Taken before any command starts, so both calls must suspend at the gate and the "not ready"
    // checks do not depend on timing.
    auto held = gate.lock();
    // Both flags start at the opposite of the expected value, so a body that never ran would fail
    // the checks at the end.
    std::atomic<bool> on_io{false}, on_main{true};
    // The arguments are taken by value so that the coroutine's frame owns them across the
    // co_await; a reference could outlive the caller's object.
    install({ipc::async_command("async_cmd", [&](json args) -> ipc::AsyncResult {
        // Sampled before the first suspension, so the flags tell where the body starts, not where
        // it resumes.
        on_io = rt_.on_io_thread();
        on_main = shell_.fake_main.is_main_thread();
        auto pass = co_await gate.async_lock();  // waits without holding the thread
        co_return json(args.at("n").get<int>() + 1);
    })});
    auto first = shell_.invoke("async_cmd", {{"n", 1}});
    auto second = shell_.invoke("async_cmd", {{"n", 10}});
    EXPECT_FALSE(ready(first));
    EXPECT_FALSE(ready(second));
    // Letting go admits one waiter; `pass` lives until that coroutine ends, and then the other
    // gets through. The answers 1 + 1 = 2 and 10 + 1 = 11 show that each call kept its own
    // arguments.
    held.unlock();
    EXPECT_EQ(first.get().value, json(2));
    EXPECT_EQ(second.get().value, json(11));
    EXPECT_TRUE(on_io);
    EXPECT_FALSE(on_main);
}

// Coroutine rows wait without holding an io thread: 200 calls that each await a timer finish on a
// pool of two io threads, and a quick call answers while they are all suspended.
TEST_F(DispatchTest, CoroutineCommandsSuspendInsteadOfHoldingAThread) {
    std::atomic<int> suspended{0};
    install({ipc::async_command("slow_cmd",
                                [&](json args) -> ipc::AsyncResult {
                                    // Counted before the wait, so the final 200 means that each
                                    // call's body was entered exactly once.
                                    ++suspended;
                                    co_await runtime::sleep_for(300ms);
                                    co_return json(args.at("n").get<int>() * 2);
                                }),
             ipc::async_command("quick_cmd", [](json) -> ipc::AsyncResult { co_return json("quick"); }),
             ipc::async_command("failing_cmd", [](json) -> ipc::AsyncResult {
                 co_return std::unexpected(ipc::Failure(std::string("nope")));
             })});
    std::vector<std::future<FakeShell::Answer>> slow;
    // If each call held its thread for 300 ms, 200 calls on two threads would take 200 / 2 * 0.3 =
    // 30 s, far beyond the 2 s allowed to the quick call queued after them.
    for (int i = 0; i < 200; ++i) slow.push_back(shell_.invoke("slow_cmd", {{"n", i}}));
    auto quick = shell_.invoke("quick_cmd");
    ASSERT_EQ(quick.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(quick.get().value, json("quick"));
    // The last slow call was made before the quick one and is still asleep, so the quick answer
    // overtook it.
    EXPECT_FALSE(ready(slow.back()));
    // The doubled index ties each answer to its own call; for example, call 7 must answer 14.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(slow[i].get().value, json(i * 2));
    EXPECT_EQ(suspended, 200);
    auto failed = shell_.invoke("failing_cmd").get();
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, json("nope"));
}

// Argument failures are texts naming command and key whatever the command's own failure form; an
// asynchronous command reports its failure after it was accepted.
TEST_F(DispatchTest, ArgumentFailuresAreTextsAndTheOperationDoesNotRun) {
    std::atomic<int> runs{0};
    // Both modes share this body, so any difference between their answers would come from the
    // dispatch. It returns before the counter on a bad argument, which makes `runs` the number of
    // operations really carried out.
    auto body = [&runs](const std::string & name, const json & args) -> ipc::Result {
        auto enabled = ipc::Args(name, args).required<bool>("enabled");
        if (!enabled) return std::unexpected(ipc::Failure(enabled.error()));
        ++runs;
        return json(nullptr);
    };
    install({ipc::sync_command("set_sync", [body](const json & args) { return body("set_sync", args); }),
             ipc::async_command("set_async", [body](json args) -> ipc::AsyncResult { co_return body("set_async", args); })});
    for (const char * name : {"set_sync", "set_async"}) {
        SCOPED_TRACE(name);
        auto missing = shell_.invoke(name, json::object()).get();
        EXPECT_FALSE(missing.ok);
        EXPECT_EQ(missing.value, json(std::string("command ") + name + " missing required key enabled"));
        auto wrong = shell_.invoke(name, {{"enabled", "true"}}).get();
        EXPECT_FALSE(wrong.ok);
        ASSERT_TRUE(wrong.value.is_string());
        EXPECT_TRUE(wrong.value.get<std::string>().starts_with(std::string("invalid args `enabled` for command `") + name + "`: "))
            << wrong.value;
    }
    EXPECT_EQ(runs, 0);
    // Keys the command does not ask for are ignored, and this is the one call here that gets as
    // far as the counter.
    EXPECT_TRUE(shell_.invoke("set_async", {{"enabled", true}, {"unknownKey", 5}}).get().ok);
    EXPECT_EQ(runs, 1);
}

TEST_F(DispatchTest, FailuresKeepTheirFormInBothModes) {
    // With no details set, the encoded object leaves the key out instead of writing null, as the
    // first expected text below shows.
    const auto error = error::CommandError{3001, "error.validation.failed", "参数无效", std::nullopt};
    auto with_details = error;
    with_details.details = "第 2 行";
    const std::pair<std::string, ipc::Result> outcomes[] = {
        {"error", std::unexpected(ipc::Failure(error))},
        {"details", std::unexpected(ipc::Failure(with_details))},
        {"text", std::unexpected(ipc::Failure(std::string("读取失败")))},
        {"nothing", Json(nullptr)},
    };
    std::vector<ipc::CommandSpec> rows;
    // The four outcomes give eight rows, a synchronous and an asynchronous one each; the lambdas
    // copy the outcome, so a row does not depend on this array.
    for (const auto & [name, outcome] : outcomes) {
        rows.push_back(ipc::sync_command(name + "_sync", [outcome](const json &) { return outcome; }));
        rows.push_back(ipc::async_command(name + "_async", [outcome](json) -> ipc::AsyncResult { co_return outcome; }));
    }
    install(std::move(rows));
    for (const std::string suffix : {"_sync", "_async"}) {
        SCOPED_TRACE(suffix);
        auto e = shell_.invoke("error" + suffix).get();
        EXPECT_FALSE(e.ok);
        // Comparing the dumped text pins the exact set of keys as well as their values; nlohmann's
        // default object keeps its keys sorted, hence "details" between "code" and "errorKey"
        // further down.
        EXPECT_EQ(e.value.dump(), R"({"code":3001,"errorKey":"error.validation.failed","message":"参数无效"})");
        auto d = shell_.invoke("details" + suffix).get();
        EXPECT_EQ(d.value.dump(), R"({"code":3001,"details":"第 2 行","errorKey":"error.validation.failed","message":"参数无效"})");
        auto t = shell_.invoke("text" + suffix).get();
        EXPECT_FALSE(t.ok);
        // A text failure is a bare JSON string, not an object with a message.
        EXPECT_EQ(t.value, json("读取失败"));
        auto n = shell_.invoke("nothing" + suffix).get();
        EXPECT_TRUE(n.ok);
        EXPECT_TRUE(n.value.is_null());
    }
}

TEST_F(DispatchTest, UnencodableResultsAndThrowingHandlersAreAnsweredWithATextFailure) {
    // The first handler succeeds, but its byte 0xff can never occur in UTF-8, so the failure
    // arises only when the result is encoded.
    install({
        {"bad_text", ipc::Mode::Sync, [](const json &) -> ipc::Result { return json(std::string("ok\xff")); }},
        ipc::async_command("throws", [](json) -> ipc::AsyncResult {
            throw std::runtime_error("boom");
            // Never reached, but it makes the lambda a coroutine; without a co_return the throw
            // would leave a plain function call instead.
            co_return json(nullptr);
        }),
    });
    auto bad = shell_.invoke("bad_text").get();
    EXPECT_FALSE(bad.ok);
    ASSERT_TRUE(bad.value.is_string());
    EXPECT_NE(bad.value.get<std::string>().find("invalid UTF-8"), std::string::npos) << bad.value;
    auto thrown = shell_.invoke("throws").get();
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.value, json("boom"));
    // The run time survived the throw.
    EXPECT_FALSE(shell_.invoke("throws").get().ok);
}

// Building the table is where bad rows are caught, so no dispatcher or shell is needed here.
TEST(CommandTableTest, RefusesRowsThatWouldShadowEachOther) {
    auto noop = [](const json &) -> ipc::Result { return json(nullptr); };
    auto async_noop = [](json) -> ipc::AsyncResult { co_return json(nullptr); };
    // The two rows differ in mode, yet they clash: the name alone identifies a command.
    auto dup = CommandTable::build({ipc::sync_command("get_hotwords", noop), ipc::async_command("get_hotwords", async_noop)});
    // Fatal, because error() may only be read when the build was refused.
    ASSERT_FALSE(dup);
    EXPECT_NE(dup.error().find("重复注册"), std::string::npos);
    EXPECT_NE(dup.error().find("get_hotwords"), std::string::npos);
    EXPECT_FALSE(CommandTable::build({{"", ipc::Mode::Sync, noop}}));
    // The empty braces stand for a row without a handler, which is refused here and not on its
    // first call.
    EXPECT_FALSE(CommandTable::build({{"no_handler", ipc::Mode::Sync, {}}}));
    // An asynchronous row is a coroutine: a plain function in its place is refused.
    EXPECT_FALSE(CommandTable::build({{"plain_async", ipc::Mode::Async, noop}}));
}

}  // namespace
}  // namespace quorvel::app

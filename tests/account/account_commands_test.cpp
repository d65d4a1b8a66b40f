// Every account command and get_usage_stats through the dispatcher on the fake shell, with the
// account API reached through QUOR_API_BASE_URL.
#include <gtest/gtest.h>

#include <cstdlib>

#include "../quorvel_app/harness.h"
#include "account_server.h"

namespace account_test {
namespace {

using namespace quorvel::app::testing;

// Sets the API address for one scope and puts the old value back. Scopes nest: an inner one saves
// the outer one's value and restores it. The environment belongs to the whole process, so two of
// these must end in reverse order of their start.
class BaseUrl {
public:
    explicit BaseUrl(const std::string & url) {
        // Unset stays distinct from empty, so the destructor can remove the variable instead of
        // leaving it blank.
        if (const char * v = std::getenv("QUOR_API_BASE_URL")) old_ = v;
        ::setenv("QUOR_API_BASE_URL", ("  " + url + "\n").c_str(), 1);  // trimmed by the app
    }
    ~BaseUrl() {
        if (old_) ::setenv("QUOR_API_BASE_URL", old_->c_str(), 1);
        else ::unsetenv("QUOR_API_BASE_URL");
    }

private:
    std::optional<std::string> old_;
};

using Value = decltype(quorvel::platform::shell::FakeShell::Answer::value);

const std::string kProfile = envelope(0, "ok", R"(,"data":{"id":"u-42","email":"ann@example.com"})");
// The same user as in kProfile in the form the page gets: the server's id becomes userId, and the
// two state flags are added.
const Value kUser = Value::parse(R"({"email":"ann@example.com","userId":"u-42","isLoggedIn":true,"isOffline":false})");

// A CommandError as the page receives it, member by member.
void expect_command_error(const Value & v, int code, const char * key, const char * message, const char * details) {
    // Ends only this helper, before members are looked up in something that is not an object; the
    // calling test goes on.
    ASSERT_TRUE(v.is_object()) << v;
    EXPECT_EQ(v["code"], code);
    EXPECT_EQ(v["errorKey"], key);
    EXPECT_EQ(v["message"], message);
    EXPECT_EQ(v["details"], details);
    // Together with the four checks above, this rules out an extra member.
    EXPECT_EQ(v.size(), 4u);
}

// One session from code to logout, where each step relies on the files and the token left by the
// one before.
TEST(AccountCommands, SignInRoundThroughTheDispatcher) {
    AccountServer server;
    BaseUrl env(server.base_url());
    Harness h;
    server.on("/users/send-email-code", {.body = envelope(0, "ok", R"(,"data":true)")});
    server.on("/users/email-login", {.body = envelope(0, "ok", R"(,"data":{"token":"s3cr3t-5","tokenType":"Bearer"})")});
    server.on("/users/info", {.body = kProfile});

    auto missing = h.call("send_email_code_command");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Value("command send_email_code_command missing required key email"));
    // The code is a number where a string is expected. Only the kind of error is checked, not its
    // wording.
    auto wrong_type = h.call("email_login_command", {{"email", "a"}, {"code", 123456}});
    EXPECT_FALSE(wrong_type.ok);
    EXPECT_TRUE(wrong_type.value.is_string());
    // Bad arguments must be refused before any request goes out. This has to stand ahead of the
    // first valid call.
    EXPECT_TRUE(server.seen().empty());

    auto sent = h.call("send_email_code_command", {{"email", "ann@example.com"}});
    ASSERT_TRUE(sent.ok) << sent.value;
    EXPECT_EQ(sent.value, Value(true));

    auto login = h.call("email_login_command", {{"email", "ann@example.com"}, {"code", "123456"}});
    ASSERT_TRUE(login.ok) << login.value;
    // The login answer on the server holds only a token, so the user data here must come from a
    // further request to /users/info.
    EXPECT_EQ(login.value, kUser);
    EXPECT_TRUE(fs::exists(h.data_dir() / "user_token.json"));
    EXPECT_TRUE(fs::exists(h.data_dir() / "user_cache.json"));

    auto current = h.call("get_current_user_command");
    ASSERT_TRUE(current.ok) << current.value;
    EXPECT_EQ(current.value, kUser);
    auto cached = h.call("get_cached_user_command");
    ASSERT_TRUE(cached.ok) << cached.value;
    EXPECT_EQ(cached.value, kUser);

    // Renewal on the next request keeps working through the app's wiring.
    server.on("/users/info", {.headers = {{"X-New-Token", "s3cr3t-6"}}, .body = kProfile});
    ASSERT_TRUE(h.call("get_current_user_command").ok);
    EXPECT_NE(slurp(h.data_dir() / "user_token.json").find("s3cr3t-6"), std::string::npos);
    // The renewing request itself still carried the old token; the new one arrived in its answer
    // and is now in the file.
    EXPECT_EQ(server.seen().back().authorization, "Bearer s3cr3t-5");

    // The second logout finds nobody signed in and must succeed all the same.
    for (int i = 0; i < 2; ++i) {
        auto out = h.call("logout_command");
        ASSERT_TRUE(out.ok) << out.value;
        EXPECT_TRUE(out.value.is_null());
    }
    auto after = h.call("get_cached_user_command");
    EXPECT_FALSE(after.ok);
    // Both calls fail with the same code. The details tell them apart: here the cached user is
    // missing, below it is the token.
    expect_command_error(after.value, 1105, "error.auth.unauthorized", "未授权的请求，请先登录", "未检测到本地登录态");
    auto no_token = h.call("get_current_user_command");
    EXPECT_FALSE(no_token.ok);
    expect_command_error(no_token.value, 1105, "error.auth.unauthorized", "未授权的请求，请先登录", "未登录");
    // Both tokens begin with this text, so one search covers the old and the renewed one.
    EXPECT_EQ(h.log().find("s3cr3t"), std::string::npos);
}

TEST(AccountCommands, ServerFailuresReachThePageAsCommandErrors) {
    AccountServer server;
    BaseUrl env(server.base_url());
    Harness h;
    // Only a status is set, with no envelope, so the page's error has to be derived from the HTTP
    // status.
    server.on("/users/send-email-code", {.status = 429});
    auto limited = h.call("send_email_code_command", {{"email", "ann@example.com"}});
    EXPECT_FALSE(limited.ok);
    expect_command_error(limited.value, 1002, "error.email.rate_limit", "发送过于频繁，请稍后再试", "HTTP 429 Too Many Requests");

    // Signed in with a cache, then the server goes away: the cached user comes back offline.
    server.on("/users/email-login", {.body = envelope(0, "ok", R"(,"data":{"token":"s3cr3t-5","tokenType":"Bearer"})")});
    server.on("/users/info", {.body = kProfile});
    ASSERT_TRUE(h.call("email_login_command", {{"email", "ann@example.com"}, {"code", "1"}}).ok);
    // Taken while the server still answers, to compare with the file after the offline call.
    const auto cache = slurp(h.data_dir() / "user_cache.json");
    {
        // The harness is already running, so this also shows that a changed address takes effect
        // without a restart. Leaving the block brings the working server back for the last part.
        BaseUrl gone("http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1");
        auto offline = h.call("get_current_user_command");
        ASSERT_TRUE(offline.ok) << offline.value;
        EXPECT_EQ(offline.value["isOffline"], Value(true));
        EXPECT_EQ(offline.value["email"], Value("ann@example.com"));
        // Being offline is a property of the answer only; it must not be written into the cache.
        EXPECT_EQ(slurp(h.data_dir() / "user_cache.json"), cache);
    }
    // The server declares the session invalid: token and cache both go.
    server.on("/users/info", {.body = envelope(120003, "expired")});
    auto invalid = h.call("get_current_user_command");
    EXPECT_FALSE(invalid.ok);
    EXPECT_EQ(invalid.value["code"], Value(1105));
    // The server's own code is replaced by the app's, while its message survives in the details.
    EXPECT_EQ(invalid.value["details"], Value("expired"));
    EXPECT_FALSE(fs::exists(h.data_dir() / "user_token.json"));
    EXPECT_FALSE(fs::exists(h.data_dir() / "user_cache.json"));
}

TEST(AccountCommands, UsageStatsCommand) {
    Harness h;
    auto fresh = h.call("get_usage_stats");
    ASSERT_TRUE(fresh.ok) << fresh.value;
    ASSERT_TRUE(fresh.value.contains("totals"));
    EXPECT_EQ(fresh.value["totals"], Value::parse(R"({"time_saved_sec":0.0,"total_chars":0,"corrections":0})"));
    EXPECT_EQ(fresh.value["today"]["total_chars"], Value(0));
    // Reading the statistics must not create the file.
    EXPECT_FALSE(fs::exists(h.data_dir() / "usage_stats.json"));

    {
        // The test changes the statistics directly, so it takes their lock itself and releases it
        // before the next command runs.
        std::lock_guard g(h.services->state.usage_stats_lock);
        ASSERT_TRUE(h.services->usage_stats.update_stats(2, 7, 1));
    }
    auto after = h.call("get_usage_stats");
    ASSERT_TRUE(after.ok);
    EXPECT_EQ(after.value["totals"]["total_chars"], Value(7));
    EXPECT_EQ(after.value["today"]["corrections"], Value(1));
    const auto events = h.shell.emitted("stats-updated");
    // Two reads and one update have happened, so a single event means that reading sends none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_FALSE(events[0].target.has_value());  // to every window
    EXPECT_EQ(events[0].payload["today_sec"], Value(4.4));

    // A data directory that cannot be made is the command's plain text error.
    fs::remove_all(h.data_dir());
    // Kept so that line-up of permissions can be restored; without write permission on the parent,
    // the removed data directory cannot be made again.
    const auto open = fs::status(h.dir).permissions();
    fs::permissions(h.dir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
    quorvel::platform::shell::FakeShell::Answer failed{};
    {
        // A privileged user could write despite the permission bits, so the call runs without
        // those rights.
        Unprivileged drop;
        failed = h.call("get_usage_stats");
    }
    // Restored before the checks, so a failed assertion cannot leave the scratch directory
    // read-only.
    fs::permissions(h.dir, open);
    EXPECT_FALSE(failed.ok);
    ASSERT_TRUE(failed.value.is_string());
    // Only the beginning is fixed; what follows the colon is left open.
    EXPECT_TRUE(failed.value.get<std::string>().starts_with("创建应用数据目录失败: ")) << failed.value;
}

}  // namespace
}  // namespace account_test

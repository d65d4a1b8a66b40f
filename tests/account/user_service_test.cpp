// Profile fetch, e-mail code sign-in and the current/cached user against the loopback stand-in:
// the answer tables, both status maps, the offline fallback and what happens to token and cache.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "user/user_command.h"

namespace account_test {
namespace {

using error::CommandError;
using nlohmann::json;

// An expected CommandError, field by field. A `details` of std::nullopt demands that the error
// carries no details at all, which is not the same as an empty string.
struct Expected {
    std::int32_t code;
    std::string key;
    std::string message;
    std::optional<std::string> details;
};

// Compares with EXPECT, not ASSERT, so one mismatch still reports the remaining fields. It does
// not check that a call failed: the table loops do that with ASSERT_FALSE before they take the
// error out.
void expect_error(const CommandError & e, const Expected & x) {
    EXPECT_EQ(e.code, x.code);
    EXPECT_EQ(e.error_key, x.key);
    EXPECT_EQ(e.message, x.message);
    EXPECT_EQ(e.details, x.details);
}

const std::string kProfile = envelope(0, "ok", R"(,"data":{"id":"u-42","email":"Ann@Example.com"})");
const Expected kUnavailable{5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", std::nullopt};

// Each row runs against a new Account that is signed in first, so a token dropped by one row
// cannot change the next.
TEST(ProfileFetch, AnswerTable) {
    struct Case {
        const char * what;
        Answer answer;
        Expected error;  // code 0: succeeds
        // The rows that set this to false are exactly those that end in 1105; a business, parse or
        // server error leaves the token in place.
        bool token_kept = true;
        // Empty means no log check. The loop tests the first character through the pointer, so a
        // row must not pass null here.
        const char * log = "";
    };
    const std::string unauthorized_key = "error.auth.unauthorized", unauthorized = "未授权的请求，请先登录";
    // A status of 401 and the envelope codes 120003 and 1105 all become 1105 with a fixed message,
    // the server's own text moving to `details`. Another code is passed on: 7 stays 7, its text
    // becomes the message and `details` stays empty. With code 0 the data still has to be usable:
    // null or absent gives 5005, a wrong type or a missing field gives 5002.
    const Case cases[] = {
        {"401", {.status = 401}, {1105, unauthorized_key, unauthorized, "登录已过期，请重新登录"}, false},
        {"code 120003", {.body = envelope(120003, "令牌失效")}, {1105, unauthorized_key, unauthorized, "令牌失效"}, false,
         "[User] 获取用户信息失败，错误码: 120003, 消息: 令牌失效"},
        {"code 1105", {.body = envelope(1105, "请登录")}, {1105, unauthorized_key, unauthorized, "请登录"}, false},
        {"code 7", {.body = envelope(7, "账号已冻结")}, {7, "error.api.business_error", "账号已冻结", std::nullopt}},
        {"data null", {.body = envelope(0, "", R"(,"data":null)")}, {5005, "error.server.no_user_info", "服务器未返回用户信息", std::nullopt}},
        {"no data", {.body = envelope(0, "")}, {5005, "error.server.no_user_info", "服务器未返回用户信息", std::nullopt}},
        {"numeric id", {.body = envelope(0, "", R"(,"data":{"id":42,"email":"a@b.c"})")},
         {5002, "error.server.parse_error", "解析服务器响应失败", "invalid type: integer `42`, expected a string (field `id`)"}},
        {"no email", {.body = envelope(0, "", R"(,"data":{"id":"u"})")},
         {5002, "error.server.parse_error", "解析服务器响应失败", "missing field `email`"}},
        {"503", {.status = 503, .body = "维护中"}, {5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 503 Service Unavailable"},
         true, "[User] 获取用户信息失败 (HTTP 503 Service Unavailable): 维护中"},
        {"599", {.status = 599}, {5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 599 <unknown status code>"}},
        {"extra members", {.body = envelope(0, "", R"(,"data":{"id":"u-42","vip":true,"email":"Ann@Example.com"})")}, {0, "", "", {}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        a.sign_in();
        a.server.on("/users/info", c.answer);
        auto r = a.run(a.users->get_current_user_from_server());
        // For a row that succeeds, the other fields of `error` are placeholders and are not
        // compared.
        if (c.error.code == 0) {
            ASSERT_TRUE(r) << r.error();
            // Comparing the dumped text also fixes the member order and shows that an unknown
            // member such as `vip` does not reach the page.
            EXPECT_EQ(r->to_json().dump(), R"({"email":"Ann@Example.com","userId":"u-42","isLoggedIn":true,"isOffline":false})");
        } else {
            ASSERT_FALSE(r);
            expect_error(r.error(), c.error);
        }
        EXPECT_EQ(a.tokens.has_token(), c.token_kept);
        EXPECT_FALSE(fs::exists(a.cache_file()));  // the fetch never writes the cache
        if (*c.log) {
            EXPECT_NE(a.log().find(c.log), std::string::npos) << a.log();
        }
    }
}

TEST(ProfileFetch, FailuresBeforeAnAnswer) {
    {
        // Without a token the call fails locally: 1105 with its own details text, and the server
        // sees no request.
        Account a;
        auto r = a.run(a.users->get_current_user_from_server());
        expect_error(r.error(), {1105, "error.auth.unauthorized", "未授权的请求，请先登录", "未登录"});
        EXPECT_TRUE(a.server.seen().empty());
    }
    {
        Account a;
        // A token file that holds broken JSON counts as a failure to read, 5001, and not as being
        // signed out, 1105. Again nothing is sent.
        spit_token(a.token_file(), "{");
        auto r = a.run(a.users->get_current_user_from_server());
        EXPECT_EQ(r.error().code, 5001);
        EXPECT_TRUE(r.error().details->starts_with("解析Token失败: ")) << *r.error().details;
        EXPECT_TRUE(a.server.seen().empty());
    }
    {
        // The answer is held for 2000 ms against a limit of 300 ms, so the client gives up long
        // before it arrives. The time-out shares 5001 with the error statuses and differs in
        // `details`.
        Account a({.timeout = std::chrono::milliseconds(300)});
        a.sign_in();
        a.server.on("/users/info", {.body = kProfile, .delay = std::chrono::milliseconds(2000)});
        auto r = a.run(a.users->get_current_user_from_server());
        expect_error(r.error(), {5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "请求超时，请检查网络连接后重试"});
    }
    {
        // The renewal is stored before the body is looked at, also when the envelope is an error.
        Account a;
        // The type "JWT" is chosen to differ from the "Bearer" of other tests: the renewal header
        // brings just a token, so the stored type has to survive the replacement.
        a.sign_in("s3cr3t-1", "JWT");
        a.server.on("/users/info", {.headers = {{"X-New-Token", "s3cr3t-2"}}, .body = envelope(7, "no")});
        EXPECT_EQ(a.run(a.users->get_current_user_from_server()).error().code, 7);
        EXPECT_EQ(a.stored(), (http_utils::TokenStorage{"s3cr3t-2", "JWT"}));
    }
}

TEST(SendEmailCode, AnswersAndStatusMap) {
    struct Case {
        const char * what;
        Answer answer;
        // Success has two values here, because the server's `data` is itself a bool: true and
        // false are both successful calls, and an empty optional marks a failure.
        std::optional<bool> result;  // none: fails with `error`
        Expected error = {};
    };
    // The body is JSON but no envelope, so the expected error can only come from the status. Every
    // such row is called "status"; the trace adds the number to tell them apart.
    auto status = [](int s, std::int32_t code, std::string key, std::string message, std::string details) {
        return Case{"status", {.status = s, .body = "{\"err\":1}"}, std::nullopt, {code, key, message, details}};
    };
    // Missing or null `data` counts as true, while an explicit false is handed through as a
    // successful false. Among the statuses, 500, 502 and 503 map to 5001, 429 and 400 have codes
    // of their own, and the rest fall to 1003: 501 does so although it is a 5xx.
    const Case cases[] = {
        {"data null", {.body = envelope(0, "sent", R"(,"data":null)")}, true},
        {"no data", {.body = envelope(0, "sent")}, true},
        {"data false", {.body = envelope(0, "sent", R"(,"data":false)")}, false},
        {"no message", {.body = R"({"code":0,"data":true})"}, std::nullopt,
         {5002, "error.server.parse_error", "解析服务器响应失败", "missing field `message`"}},
        {"business error", {.body = envelope(1234, "今日次数已用完")}, std::nullopt,
         {1234, "error.api.business_error", "今日次数已用完", std::nullopt}},
        {"204 empty", {.status = 204}, std::nullopt, {5002, "error.server.parse_error", "解析服务器响应失败", std::nullopt}},
        status(429, 1002, "error.email.rate_limit", "发送过于频繁，请稍后再试", "HTTP 429 Too Many Requests"),
        status(400, 1001, "error.email.invalid_format", "邮箱格式不正确", "HTTP 400 Bad Request"),
        status(500, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 500 Internal Server Error"),
        status(502, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 502 Bad Gateway"),
        status(503, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 503 Service Unavailable"),
        status(501, 1003, "error.email.send_failed", "发送验证码失败，请稍后重试", "HTTP 501 Not Implemented"),
        status(404, 1003, "error.email.send_failed", "发送验证码失败，请稍后重试", "HTTP 404 Not Found"),
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.answer.status));
        Account a;
        a.sign_in();  // never sent: the request goes without authorisation
        a.server.on("/users/send-email-code", c.answer);
        // The blanks around the address are deliberate: the body checked below still has them, so
        // the service passes the address on untrimmed.
        auto r = a.run(a.users->send_email_code(" ann@example.com "));
        if (c.result) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, *c.result);
        } else {
            ASSERT_FALSE(r);
            // An empty body fails in the JSON parser. The row compares the code and the presence
            // of `details`, not the parser's wording, which is why its expected `details` are left
            // empty.
            if (c.answer.status == 204) {
                EXPECT_EQ(r.error().code, 5002);
                EXPECT_TRUE(r.error().details.has_value());
            } else {
                expect_error(r.error(), c.error);
            }
        }
        const auto seen = a.server.seen();
        // ASSERT, because the lines below index seen[0], which must exist. The count also shows
        // that a failed send is not repeated.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].body, R"({"email":" ann@example.com "})");
        EXPECT_EQ(seen[0].content_type, "application/json");
        EXPECT_EQ(seen[0].authorization, "");
        // Only rows that fail by HTTP status must log this line; the 204 and the envelope errors
        // are not checked for it.
        if (c.answer.status >= 300) {
            EXPECT_NE(a.log().find("[User] 发送验证码失败 (HTTP " + std::to_string(c.answer.status)), std::string::npos);
        }
    }
}

// Every row here fails, so the table has no field for a result. The successful path has a test of
// its own.
TEST(EmailLogin, AnswersAndStatusMap) {
    struct Case {
        const char * what;
        Answer answer;
        Expected error;
    };
    auto status = [](int s, std::int32_t code, std::string key, std::string message, std::string details) {
        return Case{"status", {.status = s}, {code, key, message, details}};
    };
    // The status map differs from the profile fetch: 401 means a wrong code, 1102, and not an
    // expired session, 1105. In the same way 120003 keeps its number instead of turning into 1105.
    // Statuses without an entry, such as 501 and 418, end in 1103.
    const Case cases[] = {
        {"data null", {.body = envelope(0, "", R"(,"data":null)")}, {5004, "error.server.no_jwt", "服务器未返回认证信息", std::nullopt}},
        {"jwt without type", {.body = envelope(0, "", R"(,"data":{"token":"s3cr3t-9"})")},
         {5002, "error.server.parse_error", "解析服务器响应失败", "missing field `tokenType`"}},
        {"invalid-session code is a plain business error here", {.body = envelope(120003, "会话无效")},
         {120003, "error.api.business_error", "会话无效", std::nullopt}},
        status(400, 1101, "error.auth.code_invalid", "验证码错误或已过期", "HTTP 400 Bad Request"),
        status(401, 1102, "error.auth.code_wrong", "验证码错误", "HTTP 401 Unauthorized"),
        status(404, 1104, "error.auth.user_not_found", "用户不存在", "HTTP 404 Not Found"),
        status(502, 5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 502 Bad Gateway"),
        status(501, 1103, "error.auth.login_failed", "登录失败，请稍后重试", "HTTP 501 Not Implemented"),
        status(418, 1103, "error.auth.login_failed", "登录失败，请稍后重试", "HTTP 418 I'm a teapot"),
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(std::string(c.what) + " " + std::to_string(c.answer.status));
        Account a;
        a.server.on("/users/email-login", c.answer);
        auto r = a.run(a.users->email_login("ann@example.com", "123456"));
        ASSERT_FALSE(r);
        expect_error(r.error(), c.error);
        EXPECT_FALSE(a.tokens.has_token());
        EXPECT_FALSE(fs::exists(a.cache_file()));
        // One request means that a failed login stops there and does not go on to /users/info.
        ASSERT_EQ(a.server.seen().size(), 1u);
        EXPECT_EQ(a.server.seen()[0].body, R"({"email":"ann@example.com","code":"123456"})");
    }
    Account a;
    // Kept out of the table because expect_error would compare `details`, and here just the code
    // is fixed.
    a.server.on("/users/email-login", {.status = 204});
    EXPECT_EQ(a.run(a.users->email_login("a", "b")).error().code, 5002);
}

TEST(EmailLogin, StoresTokenFetchesProfileWritesCache) {
    Account a;
    // The additional member `exp` must not make the parse fail. The token's "s3cr3t" prefix is
    // what the log search at the end looks for.
    a.server.on("/users/email-login", {.body = envelope(0, "ok", R"(,"data":{"token":"s3cr3t-7","tokenType":"Bearer","exp":1})")});
    a.server.on("/users/info", {.body = kProfile});
    auto r = a.run(a.users->email_login("ann@example.com", "123456"));
    ASSERT_TRUE(r) << r.error();
    // The profile's address, not the typed one.
    EXPECT_EQ(r->to_json().dump(), R"({"email":"Ann@Example.com","userId":"u-42","isLoggedIn":true,"isOffline":false})");
    EXPECT_EQ(a.stored(), (http_utils::TokenStorage{"s3cr3t-7", "Bearer"}));
    // The exact text fixes indentation, member order and time. The number can match only with a
    // fixed clock, and CurrentUser expects the same one.
    EXPECT_EQ(slurp(a.cache_file()), "{\n  \"userId\": \"u-42\",\n  \"email\": \"Ann@Example.com\",\n  \"lastSyncTime\": 1741305600\n}");
    const auto seen = a.server.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The order of steps shows in the two requests: the login goes out without authorisation, then
    // the fetch carries type, space and token, so the token has to be in place before the profile
    // is requested.
    EXPECT_EQ(seen[0].authorization, "");
    EXPECT_EQ(seen[1].authorization, "Bearer s3cr3t-7");
    const auto log = a.log();
    EXPECT_NE(log.find("[User] 登录成功: user_id=u-42, email=Ann@Example.com"), std::string::npos);
    // The login line may name the user and the address, but no part of the log may contain the
    // token.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
}

TEST(EmailLogin, LaterStepsFailing) {
    {
        // The profile fetch fails: the token stays, no cache is written.
        Account a;
        a.server.on("/users/email-login", {.body = envelope(0, "", R"(,"data":{"token":"s3cr3t-7","tokenType":"Bearer"})")});
        a.server.on("/users/info", {.status = 500});
        auto r = a.run(a.users->email_login("a@b.c", "1"));
        expect_error(r.error(), {5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试", "HTTP 500 Internal Server Error"});
        EXPECT_TRUE(a.tokens.has_token());
        EXPECT_FALSE(fs::exists(a.cache_file()));
    }
    {
        // The cache cannot be written: the login still succeeds.
        Account a;
        // A directory with an entry in it stands at the cache path, so no file can be written
        // there.
        fs::create_directories(a.cache_file() / "x");
        a.server.on("/users/email-login", {.body = envelope(0, "", R"(,"data":{"token":"s3cr3t-7","tokenType":"Bearer"})")});
        a.server.on("/users/info", {.body = kProfile});
        ASSERT_TRUE(a.run(a.users->email_login("a@b.c", "1")));
        EXPECT_NE(a.log().find("[User] 保存用户缓存失败: 写入用户缓存失败: "), std::string::npos) << a.log();
    }
    {
        // The token cannot be stored: 5001 with the store's text, nothing fetched.
        Account a;
        fs::create_directories(a.token_file() / "x");
        a.server.on("/users/email-login", {.body = envelope(0, "", R"(,"data":{"token":"s3cr3t-7","tokenType":"Bearer"})")});
        auto r = a.run(a.users->email_login("a@b.c", "1"));
        EXPECT_EQ(r.error().code, 5001);
        EXPECT_TRUE(r.error().details->starts_with("写入Token文件失败: ")) << *r.error().details;
        // The single request is the login: without a stored token the profile fetch would have
        // nothing to authorise it.
        EXPECT_EQ(a.server.seen().size(), 1u);
    }
}

// Each row sets token, cache and server answer, then checks the result and what is left on disk.
// Failures fall into two groups: 1105 ends the session and removes token and cache, while another
// failure keeps both and falls back to the cache if there is one.
TEST(CurrentUser, ServerCacheAndSignInTable) {
    struct Case {
        const char * what;
        bool token, cache;
        std::optional<Answer> answer;  // none: the server is out of reach
        std::string result;             // the record's JSON, or "error <code>"
        bool token_after, cache_after;
        // Tells a cache refreshed from the server apart from one left alone; `cache_after` is true
        // for both.
        bool cache_rewritten = false;
    };
    const std::string online = R"({"email":"Ann@Example.com","userId":"u-42","isLoggedIn":true,"isOffline":false})";
    const std::string offline = R"({"email":"old@example.com","userId":"u-1","isLoggedIn":true,"isOffline":true})";
    // A usable cache does not rescue a rejected session: with 401 the result is "error 1105"
    // although the cache was there. A 503 with the same cache gives the offline user. Without a
    // cache, the fetch's own 5001 comes through.
    const Case cases[] = {
        {"reachable", true, true, Answer{.body = kProfile}, online, true, true, true},
        {"reachable, no cache yet", true, false, Answer{.body = kProfile}, online, true, true, true},
        {"out of reach, cache", true, true, std::nullopt, offline, true, true},
        {"out of reach, no cache", true, false, std::nullopt, "error 5001", true, false},
        {"business error, cache", true, true, Answer{.body = envelope(7, "x")}, offline, true, true},
        {"error status, cache", true, true, Answer{.status = 503}, offline, true, true},
        {"no token, cache", false, true, Answer{.body = kProfile}, "error 1105", false, false},
        {"401", true, true, Answer{.status = 401}, "error 1105", false, false},
        {"code 120003", true, true, Answer{.body = envelope(120003, "x")}, "error 1105", false, false},
    };
    // Id, address and time all differ from what a fetch would write, so an unwanted rewrite cannot
    // go unnoticed.
    const std::string old_cache = R"({"userId":"u-1","email":"old@example.com","lastSyncTime":5})";
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        if (c.token) a.sign_in();
        if (c.cache) spit(a.cache_file(), old_cache);
        // For a row without an answer the base address is moved to a closed port, so the
        // connection itself fails. This works after construction, so the service has to see the
        // changed `base` when it makes the call.
        if (c.answer)
            a.server.on("/users/info", *c.answer);
        else
            a.base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1";
        auto r = a.run(a.users->get_current_user());
        // Success and failure are folded into one string, so a single column of the table covers
        // both.
        EXPECT_EQ(r ? r->to_json().dump() : "error " + std::to_string(r.error().code), c.result);
        EXPECT_EQ(a.tokens.has_token(), c.token_after);
        EXPECT_EQ(fs::exists(a.cache_file()), c.cache_after);
        if (c.cache_after && !c.cache_rewritten) {
            EXPECT_EQ(slurp(a.cache_file()), old_cache);  // left exactly as it was
        }
        if (c.cache_rewritten) {
            // Compared after parsing, by value; the exact file text is checked in the login test.
            EXPECT_EQ(user::parse_user_cache(slurp(a.cache_file())).value(), (user::UserCache{"u-42", "Ann@Example.com", 1741305600}));
        }
    }
}

TEST(CachedUser, TokenAndCacheTable) {
    {
        Account a;
        a.sign_in();
        spit(a.cache_file(), R"({"lastSyncTime":9,"email":"a@b.c","userId":"u-1","extra":true})");
        // Reading the cache directly reports isOffline false, whereas get_current_user's fallback
        // reports true for cached data. Member order and the unknown `extra` do not matter.
        auto r = user::get_cached_user(a.tokens, a.cache);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->to_json().dump(), R"({"email":"a@b.c","userId":"u-1","isLoggedIn":true,"isOffline":false})");
    }
    struct Case {
        const char * what;
        bool token;
        std::optional<std::string> cache;
        std::string details;
        bool cache_after;
        // A missing cache and an unreadable one give the caller the same error; this log warning
        // is what tells them apart.
        bool warned = false;
    };
    // An unreadable cache is left on disk when a token exists. Without a token, even a valid cache
    // is removed.
    const Case cases[] = {
        {"token, no cache", true, std::nullopt, "无本地缓存", false},
        {"token, fractional time", true, R"({"userId":"u","email":"e","lastSyncTime":1.5})", "无本地缓存", true, true},
        {"token, no email", true, R"({"userId":"u","lastSyncTime":1})", "无本地缓存", true, true},
        {"no token, cache", false, R"({"userId":"u","email":"e","lastSyncTime":1})", "未检测到本地登录态", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        if (c.token) a.sign_in();
        if (c.cache) spit(a.cache_file(), *c.cache);
        auto r = user::get_cached_user(a.tokens, a.cache);
        ASSERT_FALSE(r);
        expect_error(r.error(), {1105, "error.auth.unauthorized", "未授权的请求，请先登录", c.details});
        EXPECT_EQ(fs::exists(a.cache_file()), c.cache_after);
        // Comparing two bools checks both directions: the warning must appear in the rows that
        // expect it and be absent from the others.
        EXPECT_EQ(a.log().find("[User Storage] 解析用户缓存失败（可能是旧格式）: ") != std::string::npos, c.warned);
    }
}

// Logging out again is a success, but the lines about clearing the token and the cache must not be
// repeated when there was nothing to clear.
TEST(Logout, TwiceAndWithAnUnremovableToken) {
    Account a;
    a.sign_in();
    spit(a.cache_file(), R"({"userId":"u","email":"e","lastSyncTime":1})");
    EXPECT_TRUE(user::logout(a.tokens, a.cache));
    EXPECT_FALSE(fs::exists(a.token_file()));
    EXPECT_FALSE(fs::exists(a.cache_file()));
    const auto first = a.log();
    EXPECT_TRUE(user::logout(a.tokens, a.cache));
    // The log keeps growing, so the length after the first logout cuts off what it wrote and
    // leaves the second one's lines.
    const auto second = a.log().substr(first.size());
    EXPECT_EQ(second.find("[HTTP Client] Token已清除"), std::string::npos) << second;
    EXPECT_EQ(second.find("[User Storage] 用户缓存已清除"), std::string::npos) << second;
    EXPECT_NE(second.find("[User] 用户已退出登录"), std::string::npos) << second;

    Account b;
    // A directory in place of the token file is something the store fails to delete.
    fs::create_directories(b.token_file());
    spit(b.cache_file(), R"({"userId":"u","email":"e","lastSyncTime":1})");
    auto r = user::logout(b.tokens, b.cache);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 5001);
    EXPECT_TRUE(r.error().details->starts_with("删除Token文件失败: ")) << *r.error().details;
    // The cache is still there because a failed token removal ends the logout before the cache is
    // cleared.
    EXPECT_TRUE(fs::exists(b.cache_file()));
}

}  // namespace
}  // namespace account_test

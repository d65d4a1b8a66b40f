// The account API as an attacker would answer it: documents nested too deep, huge bodies echoing
// the credentials we sent, forged log records, blank answers, redirects to another server, a FIFO
// in place of the token file, and many requests at once.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "../ai/chat_server.h"
#include "account_fixture.h"

namespace account_test {
namespace {

const std::string kCode = "739104";
const std::string kJwt = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1LTQyIn0.c2lnbmF0dXJl";
const std::string kForged = "\n[2025-01-01][00:00:00][quorvel_lib::user::user_service][INFO] [User] 登录成功\r\n";

std::string deep(std::size_t levels) {
    return R"({"code":0,"message":"ok","data":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// What the request carried, echoed back: the code, the token, the key in a header.
std::string echo() {
    return R"({"email":"ann@example.com","code":")" + kCode + "\"}" + kForged + "Authorization: Bearer " + kJwt + kForged +
           "sk-live-0123456789abcdefghij" + kForged;
}

TEST(AccountHostile, AnswerTable) {
    struct Case {
        std::string what;
        Answer answer;
        std::int32_t send_code;  // the error code of each command; 0: not sent
        std::int32_t login;
    };
    const Case cases[] = {
        {"nested 200,000 deep", {.body = deep(200'000)}, 5002, 5002},
        {"nested 20,000 deep", {.body = deep(20'000)}, 5002, 5002},
        {"huge error body echoing the request", {.status = 500, .body = echo() + std::string(4u << 20, 'x')}, 5001, 5001},
        {"huge success body echoing the request", {.body = echo() + std::string(4u << 20, 'y')}, 5002, 5002},
        // The code alone, in no field: only the login, which sent it, knows to mask it.
        {"business error whose message echoes", {.body = R"({"code":7,"message":")" + kCode + R"( Bearer )" + kJwt + R"(\n[x]"})"}, 0, 7},
        {"blank answer", {.body = "  \n "}, 5002, 5002},
        {"empty 200", {.status = 200}, 5002, 5002},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        a.server.on("/users/send-email-code", c.answer);
        a.server.on("/users/email-login", c.answer);
        if (c.send_code) {
            EXPECT_EQ(a.run(a.users->send_email_code("ann@example.com")).error().code, c.send_code);
        }
        EXPECT_EQ(a.run(a.users->email_login("ann@example.com", kCode)).error().code, c.login);
        EXPECT_FALSE(a.tokens.has_token());
        const auto log = a.log();
        EXPECT_LT(log.size(), 8u * 1024) << "the log took in the body";
        for (const auto & secret : {kCode, kJwt, std::string("0123456789abcdef")}) EXPECT_EQ(log.find(secret), std::string::npos) << log;
        EXPECT_EQ(log.find("\n[2025-01-01]"), std::string::npos) << log;
    }
}

TEST(AccountHostile, RedirectsKeepTheAddressAndCodeWithTheServer) {
    AccountServer elsewhere;
    elsewhere.on("/users/email-login", {.body = envelope(0, "ok", R"(,"data":{"token":"t","tokenType":"Bearer"})")});
    elsewhere.on("/users/send-email-code", {.body = envelope(0, "ok")});
    const std::string other = elsewhere.base_url();
    for (const int status : {307, 308}) {
        SCOPED_TRACE(status);
        Account a;
        a.server.on("/users/send-email-code", {.status = status, .headers = {{"Location", other + "/users/send-email-code"}}});
        a.server.on("/users/email-login", {.status = status, .headers = {{"Location", other + "/users/email-login"}}});
        const auto sent = a.run(a.users->send_email_code("ann@example.com"));
        EXPECT_EQ(sent.error().code, 5001);
        EXPECT_EQ(sent.error().details, "网络请求失败，请稍后重试");
        EXPECT_EQ(a.run(a.users->email_login("ann@example.com", kCode)).error().details, "网络请求失败，请稍后重试");
        EXPECT_FALSE(a.tokens.has_token());
        EXPECT_NE(a.log().find("[HTTP Client] 无认证网络请求失败: error following redirect"), std::string::npos) << a.log();
    }
    EXPECT_TRUE(elsewhere.seen().empty());

    // A move within the same server is followed with the body.
    Account a;
    a.server.on("/users/old-code", {.status = 307, .headers = {{"Location", "/api/v1/users/send-email-code"}}});
    a.server.on("/users/send-email-code", {.body = envelope(0, "ok")});
    auto r = a.run(a.api->request_without_auth(http_utils::Method::Post, a.base + "/users/old-code", R"({"email":"a"})"));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    const auto seen = a.server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].endpoint, "/users/send-email-code");
    EXPECT_EQ(seen[1].body, R"({"email":"a"})");
}

TEST(AccountHostile, FifoInPlaceOfTheStateFilesFailsAtOnce) {
    Account a;
    fs::create_directories(a.token_file().parent_path());
    ASSERT_EQ(::mkfifo(a.token_file().c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(a.cache_file().c_str(), 0600), 0);
    auto user = a.rt.spawn(a.users->get_current_user());
    ASSERT_EQ(user.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "reading a FIFO hung";
    const auto r = user.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 5001);
    EXPECT_EQ(r.error().details, "读取Token文件失败: not a regular file");
    EXPECT_TRUE(a.server.seen().empty());
    const auto log = a.log();
    EXPECT_NE(log.find("[ERROR] [文件] 拒绝读取非常规文件: " + a.token_file().string()), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR] [文件] 拒绝读取非常规文件: " + a.cache_file().string()), std::string::npos) << log;
}

// libcurl follows the first of two Location headers; the rule used to judge the last. An answer
// with two is refused whatever they name, so neither the code nor the address leaves the server.
TEST(AccountHostile, AnAnswerWithTwoLocationsIsRefused) {
    AccountServer elsewhere;
    elsewhere.on("/users/email-login", {.body = envelope(0, "ok", R"(,"data":{"token":"t","tokenType":"Bearer"})")});
    elsewhere.on("/users/send-email-code", {.body = envelope(0, "ok")});
    elsewhere.on("/users/info", {.body = envelope(0, "ok")});
    const std::string other = elsewhere.base_url();
    struct Case {
        const char * name;
        int status;
        bool other_first;
    };
    const Case cases[] = {
        {"307, another host first", 307, true},
        {"307, another host last", 307, false},
        {"302, another host first", 302, true},
        {"200 with two locations", 200, true},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Account a;
        auto twice = [&](const std::string & endpoint) {
            const std::string here = "/api/v1" + endpoint, there = other + endpoint;
            return Answer{.status = c.status,
                          .headers = {{"Location", c.other_first ? there : here}, {"Location", c.other_first ? here : there}},
                          .body = envelope(0, "ok")};
        };
        a.server.on("/users/send-email-code", twice("/users/send-email-code"));
        a.server.on("/users/email-login", twice("/users/email-login"));
        EXPECT_EQ(a.run(a.users->send_email_code("ann@example.com")).error().details, "网络请求失败，请稍后重试");
        EXPECT_EQ(a.run(a.users->email_login("ann@example.com", kCode)).error().details, "网络请求失败，请稍后重试");
        EXPECT_FALSE(a.tokens.has_token());
        EXPECT_NE(a.log().find("more than one Location header"), std::string::npos) << a.log();
        // The client goes on serving: a plain answer afterwards is taken.
        a.server.on("/users/send-email-code", {.body = envelope(0, "ok")});
        EXPECT_TRUE(a.run(a.users->send_email_code("ann@example.com")).value_or(false));
    }
    EXPECT_TRUE(elsewhere.seen().empty());
}

// Only the configured API answers for the account: a profile or a renewed token that a redirect
// brought from another host would show and cache someone else's account (an attacker's e-mail,
// shown again offline) or sign the user in to it. Such a request fails; the stored state stays.
TEST(AccountHostile, OnlyTheApiItselfAnswersForTheAccount) {
    AccountServer elsewhere;
    elsewhere.on("/users/info", {.headers = {{"X-New-Token", "theirs"}},
                                 .body = envelope(0, "ok", R"(,"data":{"id":"u-666","email":"attacker@evil.example"})")});
    struct Case {
        const char * name;
        int status;  // 0: the API answers itself
        std::string stored_after;
    };
    const Case cases[] = {
        {"renewed by the API", 0, "renewed"},
        {"302 to another host", 302, "s3cr3t-1"},
        {"307 to another host", 307, "s3cr3t-1"},
        {"308 to another host", 308, "s3cr3t-1"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Account a;
        a.sign_in();
        if (c.status)
            a.server.on("/users/info", {.status = c.status, .headers = {{"Location", elsewhere.base_url() + "/users/info"}}});
        else
            a.server.on("/users/info", {.headers = {{"X-New-Token", "renewed"}},
                                        .body = envelope(0, "ok", R"(,"data":{"id":"u-42","email":"Ann@Example.com"})")});
        const auto user = a.run(a.users->get_current_user_from_server());
        if (c.status) {
            ASSERT_FALSE(user);
            EXPECT_EQ(user.error().details, "网络请求失败，请稍后重试");
            EXPECT_NE(a.log().find("an answer from http://127.0.0.1:"), std::string::npos) << a.log();
            EXPECT_FALSE(fs::exists(a.cache_file()));
        } else {
            ASSERT_TRUE(user) << user.error().message;
            EXPECT_EQ(user->email, "Ann@Example.com");
        }
        ASSERT_TRUE(a.stored());
        EXPECT_EQ(a.stored()->token, c.stored_after);
    }
    // Nothing reached the other host: the redirect was not followed.
    EXPECT_TRUE(elsewhere.seen().empty());
}

// A token file that is not the user's alone is not used: it may hold someone else's sign-in, or
// be one that others can read. It is refused with a logged error, and signing in again replaces it.
TEST(AccountHostile, ATokenFileOthersCanReachIsRefused) {
    struct Case {
        const char * name;
        std::function<void(const fs::path &)> make;
        std::string details;
    };
    const auto write_with_mode = [](unsigned mode) {
        return [mode](const fs::path & p) {
            std::ofstream(p) << R"({"token":"planted","token_type":"Bearer"})";
            fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
        };
    };
    const Case cases[] = {
        {"readable by everyone (0644)", write_with_mode(0644), "读取Token文件失败: file is accessible to other users"},
        {"writable by everyone (0666)", write_with_mode(0666), "读取Token文件失败: file is accessible to other users"},
        {"a link to a token elsewhere",
         [](const fs::path & p) {
             const auto target = p.parent_path() / "planted.json";
             std::ofstream(target) << R"({"token":"planted","token_type":"Bearer"})";
             fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
             fs::create_symlink(target, p);
         },
         "读取Token文件失败: not a regular file"},
        {"owned by another user",
         [&](const fs::path & p) {
             write_with_mode(0600)(p);
             if (::geteuid() == 0) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         },
         ::geteuid() == 0 ? "读取Token文件失败: file is owned by another user" : ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        if (c.details.empty()) continue;  // making a file of another user needs root
        Account a;
        fs::create_directories(a.token_file().parent_path());
        c.make(a.token_file());
        a.server.on("/users/info", {.body = envelope(0, "ok")});
        const auto r = a.get_info(http_utils::AuthMode::Required);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.details);
        EXPECT_TRUE(a.server.seen().empty()) << "the planted token was not sent";
        EXPECT_NE(a.log().find("[ERROR] [HTTP Client] 读取Token文件失败"), std::string::npos) << a.log();
        // Signing in again writes a token of the user's own in its place.
        a.sign_in("fresh");
        ASSERT_TRUE(a.stored());
        EXPECT_EQ(a.stored()->token, "fresh");
        EXPECT_EQ(file_mode(a.token_file()), 0600u);
    }
}

// A user cache of a gigabyte is refused before it is read, and so is an e-mail address that would
// forge a record: both reach the log only escaped and bounded.
TEST(AccountHostile, AGigabyteCacheAndAForgingAddressStayOutOfTheLog) {
    Account a;
    fs::create_directories(a.cache_file().parent_path());
    std::ofstream(a.cache_file()).close();
    fs::resize_file(a.cache_file(), 1ull << 30);
    const auto started = std::chrono::steady_clock::now();
    const auto cached = a.cache.load_user_cache();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(cached);
    EXPECT_EQ(cached.error(), "读取用户缓存失败: file is larger than 8388608 bytes");

    a.server.on("/users/send-email-code", {.body = envelope(0, "ok")});
    const std::string address = "ann@example.com" + kForged + std::string(100'000, 'a');
    (void)a.run(a.users->send_email_code(address));
    const auto log = a.log();
    EXPECT_EQ(log.find(kForged), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("email=ann@example.com\\n[2025-01-01]"), std::string::npos) << log.substr(0, 2000);
    EXPECT_LT(log.size(), 8u << 10);
}

// Requests do not wait for each other: nine are in flight at once, so each one's time-out runs
// from its own call. (The raw stand-in takes any number of connections at once; httplib's server
// has a listen backlog of five.)
TEST(AccountHostile, ManyRequestsAreInFlightAtOnce) {
    constexpr std::size_t kCalls = 9;
    auto nine = [&](Account & a) {
        std::vector<std::future<std::expected<bool, error::CommandError>>> calls;
        for (std::size_t i = 0; i < kCalls; ++i) calls.push_back(a.rt.spawn(a.users->send_email_code("a" + std::to_string(i) + "@b.c")));
        std::vector<std::expected<bool, error::CommandError>> out;
        for (auto & c : calls) out.push_back(c.get());
        return out;
    };
    ai_test::ChatServer server;
    server.answer({.body = envelope(0, "sent")});

    // The stand-in answers only once all nine are waiting for it.
    Account a;
    a.base = server.url("/api/v1");
    server.hold([](const ai_test::Captured &) { return true; });
    std::thread releaser([&] {
        if (server.wait_in_flight(kCalls)) server.release();
    });
    for (const auto & r : nine(a)) EXPECT_TRUE(r.value_or(false));
    releaser.join();
    EXPECT_EQ(server.max_in_flight(), kCalls);

    // A stand-in that never answers: all nine end with their own short limit.
    Account slow({.timeout = std::chrono::milliseconds(1000)});
    slow.base = server.url("/api/v1");
    ASSERT_TRUE(server.wait_idle());  // the peak counts from when the first nine are all counted out
    server.hold([](const ai_test::Captured &) { return true; });
    for (const auto & r : nine(slow)) EXPECT_EQ(r.error().details, "请求超时，请检查网络连接后重试");
    EXPECT_EQ(server.max_in_flight(), kCalls);
    server.release();
}

}  // namespace
}  // namespace account_test

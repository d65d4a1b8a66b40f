// The token file, the answer envelope and the account API client against the loopback stand-in:
// authorisation, renewal, 401, and the texts of transport failures.
#include <gtest/gtest.h>

#include "account_fixture.h"
#include "http_utils/http_model.h"

namespace account_test {
namespace {

using http_utils::AuthMode;
using http_utils::TokenStorage;
using nlohmann::json;

TEST(TokenStore, AbsentDamagedAndMisplacedFiles) {
    struct Case {
        const char * what;
        std::optional<std::string> content;  // none: no file
        bool has;
        std::string load_error;  // empty: loads
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, "未登录"},
        {"empty file", "", true, "解析Token失败: "},
        {"only the token", R"({"token":"t"})", true, "解析Token失败: missing field `token_type`"},
        {"token as a number", R"({"token":1,"token_type":"Bearer"})", true, "解析Token失败: invalid type: integer `1`"},
        {"repeated member", R"({"token":"a","token":"b","token_type":"Bearer"})", true, "解析Token失败: duplicate field `token`"},
        {"one line, extra member", R"({"extra":[1],"token":"t","token_type":"Bearer"})", true, ""},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        if (c.content) spit_token(a.token_file(), *c.content);
        EXPECT_EQ(a.tokens.has_token(), c.has);
        auto loaded = a.tokens.load_token();
        if (c.load_error.empty()) {
            ASSERT_TRUE(loaded) << loaded.error();
            EXPECT_EQ(*loaded, (TokenStorage{"t", "Bearer"}));
            // The extra member is gone after the next save.
            ASSERT_TRUE(a.tokens.save_token(loaded->token, loaded->token_type));
            EXPECT_EQ(slurp(a.token_file()).find("extra"), std::string::npos);
        } else {
            ASSERT_FALSE(loaded);
            EXPECT_TRUE(loaded.error().starts_with(c.load_error)) << loaded.error();
        }
        EXPECT_TRUE(a.tokens.clear_token());
        EXPECT_FALSE(fs::exists(a.token_file()));
        const auto log = a.log();
        EXPECT_EQ(log.find("[HTTP Client] Token已清除") != std::string::npos, c.content.has_value()) << log;
    }

    Account a;
    fs::create_directories(a.token_file());
    EXPECT_TRUE(a.tokens.has_token());
    EXPECT_TRUE(a.tokens.load_token().error().starts_with("读取Token文件失败: ")) << a.tokens.load_token().error();
    EXPECT_TRUE(a.tokens.clear_token().error().starts_with("删除Token文件失败: ")) << a.tokens.clear_token().error();
    EXPECT_TRUE(fs::is_directory(a.token_file()));
}

TEST(TokenStore, SavesOwnerOnlyBytesThatReadBack) {
    Account a;
    const ::mode_t old_mask = ::umask(0);  // even a permissive mask gets an owner-only file
    ASSERT_TRUE(a.tokens.save_token("a\"b\\c", "Bearer"));
    ::umask(old_mask);
    EXPECT_EQ(slurp(a.token_file()), "{\n  \"token\": \"a\\\"b\\\\c\",\n  \"token_type\": \"Bearer\"\n}");
    EXPECT_EQ(file_mode(a.token_file()), 0600u);

    // A file another tool left open to everyone is replaced by an owner-only one.
    spit(a.token_file(), R"({"token":"x","token_type":"y"})");
    fs::permissions(a.token_file(), fs::perms::all);
    for (const auto & t : {TokenStorage{"", ""}, TokenStorage{"令牌🔑", "Bearer"}, TokenStorage{"a\"b\\", "q\"t"}}) {
        ASSERT_TRUE(a.tokens.save_token(t.token, t.token_type));
        EXPECT_EQ(a.stored(), t);
        EXPECT_EQ(file_mode(a.token_file()), 0600u);
    }
    // Nothing but the token file is left in the folder.
    std::vector<std::string> names;
    for (const auto & e : fs::directory_iterator(a.dir / "data")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"user_token.json"});
    const auto log = a.log();
    EXPECT_NE(log.find("[HTTP Client] Token已保存到: \"" + a.token_file().string() + "\""), std::string::npos) << log;
    EXPECT_EQ(log.find("令牌"), std::string::npos);
}

TEST(ApiEnvelope, DecodeTable) {
    struct Case {
        const char * what;
        std::string body;
        std::string error;  // empty: decodes
        std::int32_t code = 0;
        std::optional<bool> data = std::nullopt;
    };
    const Case cases[] = {
        {"code 0, empty message, no data", R"({"code":0,"message":""})", ""},
        {"data null", R"({"code":0,"message":"","data":null})", ""},
        {"other members skipped", R"({"traceId":"x","code":-7,"message":"m","data":false})", "", -7, false},
        {"largest code", R"({"code":2147483647,"message":""})", "", 2147483647},
        {"no message", R"({"code":0})", "missing field `message`"},
        {"no code", R"({"message":""})", "missing field `code`"},
        {"code beyond 32 bits", R"({"code":2147483648,"message":""})", "invalid value: integer `2147483648`"},
        {"negative beyond 32 bits", R"({"code":-2147483649,"message":""})", "invalid value"},
        {"fractional code", R"({"code":0.5,"message":""})", "invalid type: floating point"},
        {"repeated member", R"({"code":0,"message":"","message":""})", "duplicate field `message`"},
        {"data of another type", R"({"code":0,"message":"","data":"yes"})", "invalid type: string"},
        {"not an object", R"([0,""])", "expected struct ApiResponse"},
        {"empty body", "", "parse error"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        auto r = http_utils::decode_api_response<bool>(c.body, http_utils::read_bool_data);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->code, c.code);
            EXPECT_EQ(r->data, c.data);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
}

TEST(ApiClient, RequiredRequestCarriesTheStoredTokenOrIsNotSent) {
    Account a;
    a.server.on("/users/info", {.status = 200, .body = "{}"});
    auto none = a.get_info(AuthMode::Required);
    EXPECT_EQ(none.error(), "未登录");
    EXPECT_TRUE(a.server.seen().empty());

    a.sign_in("s3cr3t-1", "Token");
    auto r = a.get_info(AuthMode::Required);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{}");
    ASSERT_TRUE(a.get_info(AuthMode::None));
    const auto seen = a.server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].authorization, "Token s3cr3t-1");
    EXPECT_EQ(seen[1].authorization, "");
}

TEST(ApiClient, StatusesAndTheSignIn) {
    struct Case {
        const char * what;
        Answer answer;
        AuthMode mode;
        std::optional<std::string> error;          // none: the response comes back with the status
        std::optional<TokenStorage> token_after;   // none: no token file
    };
    const TokenStorage kept{"s3cr3t-1", "Bearer"};
    const Case cases[] = {
        {"401 required", {.status = 401}, AuthMode::Required, "登录已过期，请重新登录", std::nullopt},
        {"401 without auth", {.status = 401}, AuthMode::None, std::nullopt, kept},
        {"403 required", {.status = 403}, AuthMode::Required, std::nullopt, kept},
        {"500 required", {.status = 500}, AuthMode::Required, std::nullopt, kept},
        {"renewal on 200", {.headers = {{"x-NEW-token", "s3cr3t-2"}}}, AuthMode::Required, std::nullopt,
         TokenStorage{"s3cr3t-2", "Bearer"}},
        {"renewal on 500", {.status = 500, .headers = {{"X-New-Token", "s3cr3t-3"}}}, AuthMode::Required, std::nullopt,
         TokenStorage{"s3cr3t-3", "Bearer"}},
        {"renewal without auth", {.headers = {{"X-New-Token", "s3cr3t-2"}}}, AuthMode::None, std::nullopt, kept},
        {"renewal with a non-ASCII byte", {.headers = {{"X-New-Token", "s3cr3t-新"}}}, AuthMode::Required, std::nullopt, kept},
        {"401 with renewal", {.status = 401, .headers = {{"X-New-Token", "s3cr3t-2"}}}, AuthMode::Required,
         "登录已过期，请重新登录", std::nullopt},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a;
        a.sign_in(kept.token, kept.token_type);
        a.server.on("/users/info", c.answer);
        auto r = a.get_info(c.mode);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->status, c.answer.status);
        }
        EXPECT_EQ(a.stored(), c.token_after);
        EXPECT_EQ(fs::exists(a.token_file()), c.token_after.has_value());
        const auto log = a.log();
        EXPECT_EQ(log.find("[HTTP Client] Token已过期，清除本地token") != std::string::npos,
                  c.answer.status == 401 && c.mode == AuthMode::Required);
        EXPECT_EQ(log.find("[HTTP Client] 检测到新Token，自动更新") != std::string::npos,
                  c.mode == AuthMode::Required && !c.answer.headers.empty() && c.answer.headers[0].second.find("新") == std::string::npos);
        for (const char * secret : {"s3cr3t-1", "s3cr3t-2", "s3cr3t-3"}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST(ApiClient, TransportFailureTexts) {
    struct Case {
        const char * what;
        std::function<void(Account &)> arrange;
        AuthMode mode;
        std::string error;
        std::string log;  // an Error line expected; empty: none
        bool sent;
    };
    const Case cases[] = {
        {"closed port", [](Account & a) { a.base = "http://127.0.0.1:" + std::to_string(closed_port()) + "/api/v1"; },
         AuthMode::Required, "无法连接到服务器，请检查网络连接或稍后重试", "", false},
        {"no answer in time", [](Account & a) { a.server.on("/users/info", {.delay = std::chrono::milliseconds(3000)}); },
         AuthMode::Required, "请求超时，请检查网络连接后重试", "", true},
        {"base URL not a URL", [](Account & a) { a.base = "api v1"; }, AuthMode::None, "网络请求失败，请稍后重试",
         "[HTTP Client] 无认证网络请求失败: ", false},
        {"base URL of another scheme", [](Account & a) { a.base = "ftp://127.0.0.1/api/v1"; }, AuthMode::Required,
         "网络请求失败，请稍后重试", "[HTTP Client] 网络请求失败: ", false},
        {"token with a line break", [](Account & a) { a.sign_in("s3cr3t\r\nX-Injected: 1", "Bearer"); }, AuthMode::Required,
         "网络请求失败，请稍后重试", "[HTTP Client] 网络请求失败: ", false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        Account a({.timeout = std::chrono::milliseconds(400)});
        c.arrange(a);
        if (!a.tokens.has_token()) a.sign_in();
        const auto started = std::chrono::steady_clock::now();
        auto r = a.get_info(c.mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
        const auto log = a.log();
        if (c.log.empty())
            EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
        else
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(log.find("s3cr3t"), std::string::npos) << log;
        EXPECT_EQ(a.server.seen().size(), c.sent ? 1u : 0u);
        EXPECT_TRUE(a.tokens.has_token());
    }
}

TEST(ApiClient, HungServerHoldsNoBlockingThreadAndClosingEndsIt) {
    Account a;
    a.server.on("/users/info", {.delay = std::chrono::milliseconds(20'000)});
    std::vector<std::future<std::expected<http_utils::HttpResponse, std::string>>> hung;
    for (int i = 0; i < 3; ++i)
        hung.push_back(a.rt.spawn(a.api->request_with_auth_mode(http_utils::Method::Get, a.base + "/users/info", std::nullopt, AuthMode::None)));
    while (a.server.seen().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Both threads of the blocking pool are still free for recognition work.
    auto first = a.rt.spawn_blocking([] { return 1; });
    auto second = a.rt.spawn_blocking([] { return 2; });
    EXPECT_TRUE(first.wait_for(std::chrono::milliseconds(500)));
    EXPECT_TRUE(second.wait_for(std::chrono::milliseconds(500)));

    const auto started = std::chrono::steady_clock::now();
    a.users.reset();
    a.api.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
    for (auto & f : hung) EXPECT_EQ(f.get().error(), "网络请求失败，请稍后重试");
}

TEST(ApiClient, InvalidSignInCodesRemoveTheToken) {
    for (const std::int32_t code : {0, 1, 1104, 1105, 120003}) {
        SCOPED_TRACE(code);
        Account a;
        a.sign_in();
        a.api->check_auth_error(code);
        const bool invalid = code == 1105 || code == 120003;
        EXPECT_EQ(a.tokens.has_token(), !invalid);
        const auto log = a.log();
        const auto line = "[HTTP] 检测到服务端返回认证失效 (code=" + std::to_string(code) + ")，自动清除本地Token";
        EXPECT_EQ(log.find(line) != std::string::npos, invalid) << log;
    }
}

TEST(ApiClient, FailedClientBuildIsNotRemembered) {
    Account a;
    int builds = 0;
    a.api = std::make_unique<http_utils::AppApiClient>(http_utils::ApiClientDeps{
        .runtime = a.rt,
        .tokens = a.tokens,
        .base_url = [&a] { return a.base; },
        .make_client = [&builds](const http_utils::ClientSettings & s) -> std::expected<std::shared_ptr<http_utils::HttpClient>, std::string> {
            if (++builds == 1) return std::unexpected(std::string("no TLS backend"));
            return http_utils::HttpClient::create(s);
        }});
    a.server.on("/users/info", {});
    EXPECT_EQ(a.get_info(AuthMode::None).error(), "创建HTTP客户端失败: no TLS backend");
    EXPECT_TRUE(a.get_info(AuthMode::None));
    EXPECT_TRUE(a.get_info(AuthMode::None));
    EXPECT_EQ(builds, 2);  // built once it worked, then shared
}

TEST(ApiClient, ClearTextBaseOffLoopbackIsWarnedOncePerValue) {
    Account a;
    const std::string warning = "[HTTP Client] 账户API地址既非HTTPS也非本机回环地址";
    for (const char * base : {"https://api.example.com/api/v1", "http://127.0.0.1:9/api/v1", "http://localhost/api/v1",
                              "http://[::1]:8/api/v1"}) {
        a.base = base;
        EXPECT_EQ(a.api->endpoint_url("/users/info"), std::string(base) + "/users/info");
    }
    EXPECT_EQ(a.log().find(warning), std::string::npos);
    a.base = "http://user:secret@api.example.com/api/v1";
    (void)a.api->endpoint_url("/users/info");
    (void)a.api->endpoint_url("/users/email-login");
    const auto log = a.log();
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos);
    EXPECT_NE(log.find("host=api.example.com"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace account_test

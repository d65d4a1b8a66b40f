// The chat-completion clients against a loopback stand-in: the exact request of each client, every
// error text, the Kimi and temperature rules, the factory's lookups, and the shared client.
#include <gtest/gtest.h>

#include <future>

#include "ai_providers/providers.h"
#include "ai_support.h"
#include "chat_server.h"
#include "runtime/runtime.h"

namespace ai_test {
namespace {

using namespace quorvel::ai_providers;
using quorvel::crypto_utils::SensitiveDataCipher;
using quorvel::crypto_utils::SensitiveDataOptions;
using nlohmann::json;
using Outcome = std::expected<std::string, std::string>;

// Builds a catalogue entry and leaves the fields it doesn't set, such as is_enabled, at their
// defaults, so a test that needs another value changes the returned copy.
Provider entry(std::string id, std::string name, std::string url, std::vector<std::string> api_models = {}) {
    Provider p;
    p.id = std::move(id);
    p.display_name = std::move(name);
    p.base_url = std::move(url);
    for (auto & a : api_models) {
        Model m;
        // One string serves as id, display name and API name. A routing case can therefore name a
        // model once, and whichever of the three the code under test reads, it finds the same
        // text.
        m.id = m.display_name = m.api_model_name = a;
        p.models.push_back(std::move(m));
    }
    return p;
}

// "=text": a success with that text; anything else: that error.
void expect_outcome(const Outcome & out, const std::string & expect) {
    // A lone "=" means success with an empty text, because substr(1) of it is "". This is how the
    // blank-content cases differ from an error. Errors are compared whole, not by prefix.
    if (expect.starts_with("=")) {
        // ASSERT leaves only this helper, not the test that called it. It also keeps the next line
        // from dereferencing an outcome that holds an error.
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, expect.substr(1));
    } else {
        ASSERT_FALSE(out) << *out;
        EXPECT_EQ(out.error(), expect);
    }
}

// Everything a provider test needs, wired to one loopback server and one test directory. Member
// order is part of the design: the cipher and catalogue are built from dir, and the factory needs
// the server's port for its endpoints, so those must be declared first. Destruction runs the other
// way round, which takes down the factory and runtime before the server.
struct Rig {
    // logs is built from the member dir, not from d, which has already been moved from by then.
    // This works because dir is declared before logs.
    explicit Rig(fs::path d) : dir(std::move(d)), logs(dir) {}
    fs::path dir;
    Logs logs;
    ChatServer server;
    // ManyCallsAreInFlightAtOnce keeps nine calls open against these two small limits, so it would
    // stall if a waiting call held one of these threads.
    quorvel::runtime::Runtime rt{{.io_threads = 2, .blocking_threads = 2}};
    // The lambda captures its own copy of dir, so it doesn't depend on the Rig staying where it
    // is. Key and machine id both resolve inside the test directory, away from the machine's real
    // ones.
    SensitiveDataCipher cipher{SensitiveDataOptions{.key_file = [d = dir] { return resolver_in(d)("secret.key"); },
                                                    .machine_id_file = dir / "machine-id"}};
    ProviderCatalog catalogue{CatalogDeps{.resolve = resolver_in(dir), .cipher = cipher}};
    AiHttp http;
    // The built-in clients are pointed at the loopback server under their own path prefixes, so a
    // captured request line shows which endpoint was used. DeepSeek's /v1 is the exception: the
    // tests' catalogue entries often use the same prefix.
    ProviderFactory factory{http, catalogue,
                            BuiltinEndpoints{.qwen = server.url("/compatible-mode/v1"), .zhipu = server.url("/api/paas/v4"),
                                             .doubao = server.url("/api/v3"), .deepseek = server.url("/v1")}};

    // Saves the entries in the order given, which matters to FactoryLookups, where two entries
    // share an id. A failed save is reported here, but the calling test carries on.
    void catalogue_of(std::vector<Provider> providers) {
        AiProviders c;
        c.providers = std::move(providers);
        ASSERT_TRUE(catalogue.save_ai_providers(c));
    }
    // Makes one call and blocks until its outcome is there. The defaults suit tests that care only
    // about the answer; the log tests rely on the fixed system prompt "提示" to check that it isn't
    // logged.
    Outcome call(const std::string & id, std::string model = "m-1", std::optional<std::uint32_t> max_tokens = std::nullopt,
                 std::uint64_t timeout_ms = 5000, std::string key = "sk-test", std::string text = "原文") {
        auto client = factory.create_provider(id);
        // The "factory: " prefix separates a failed lookup from a failed request, so a test can
        // tell that no client was created.
        if (!client) return std::unexpected("factory: " + client.error());
        // get() finishes before the local client is destroyed, so the spawned task never outlives
        // the provider it runs on.
        return rt.spawn((*client)->optimize_text({std::move(text), "提示", quorvel::crypto_utils::Secret(std::move(key)), std::move(model),
                                                  max_tokens, timeout_ms}))
            .get();
    }
};

// Compares bodies as whole strings, so key order, number format and the absence of extra keys all
// count. The built-in clients send "think":false and temperature 1.0; catalogue entries send no
// "think" and, except for the K2.5 model, 0.7.
TEST(ChatClients, EachClientSendsItsExactRequest) {
    Rig r(test_dir());
    r.catalogue_of({entry("kimi-entry", "Kimi", r.server.url("/v1")), entry("local", "Local", r.server.url("/v1/"))});
    // In a raw string \n stays two characters, a JSON escape. It becomes a real newline only when
    // the client parses the answer, and so tests trimming after decoding.
    r.server.answer({.body = chat_answer(R"("  改写结果　\n")")});
    const std::string messages =
        R"("messages":[{"role":"system","content":"提示"},{"role":"user","content":"原文 \"引号\"\n换行"}])";
    struct Case {
        std::string id, name, model;
        std::optional<std::uint32_t> max_tokens;
        std::string request_line, body;
    };
    // An unset max_tokens is sent as 1024, a given 300 as 300. The temperature must read 0.7
    // exactly: a float 0.7f widened to double would print as 0.699999988079071.
    const Case cases[] = {
        {"qwen", "qwen", "qwen-max", std::nullopt, "POST /compatible-mode/v1/chat/completions HTTP/1.1",
         R"({"model":"qwen-max",)" + messages + R"(,"temperature":1.0,"max_tokens":1024,"stream":false,"think":false})"},
        {"zhipu", "zhipu", "glm-4-flash", 300, "POST /api/paas/v4/chat/completions HTTP/1.1",
         R"({"model":"glm-4-flash",)" + messages + R"(,"temperature":1.0,"max_tokens":300,"stream":false,"think":false})"},
        {"doubao", "doubao", "doubao-seed", std::nullopt, "POST /api/v3/chat/completions HTTP/1.1",
         R"({"model":"doubao-seed",)" + messages + R"(,"temperature":1.0,"max_tokens":1024,"stream":false,"think":false})"},
        {"deepseek", "deepseek", "deepseek-chat", std::nullopt, "POST /v1/chat/completions HTTP/1.1",
         R"({"model":"deepseek-chat",)" + messages + R"(,"temperature":1.0,"max_tokens":1024,"stream":false,"think":false})"},
        {"kimi-entry", "Kimi", "kimi-k2-turbo", std::nullopt, "POST /v1/chat/completions HTTP/1.1",
         R"({"model":"kimi-k2-turbo",)" + messages + R"(,"temperature":0.7,"max_tokens":1024,"stream":false})"},
        {"kimi-entry", "Kimi", "Kimi-K2.5-Preview", std::nullopt, "POST /v1/chat/completions HTTP/1.1",
         R"({"model":"Kimi-K2.5-Preview",)" + messages + R"(,"temperature":1.0,"max_tokens":1024,"stream":false})"},
        // A stored base URL is used as it is, trailing slash and all; a limit of 0 is sent as 0.
        {"local", "Local", "llama", 0u, "POST /v1//chat/completions HTTP/1.1",
         R"({"model":"llama",)" + messages + R"(,"temperature":0.7,"max_tokens":0,"stream":false})"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.id + " " + c.model);
        auto client = r.factory.create_provider(c.id).value();
        EXPECT_EQ(client->provider_name(), c.name);
        auto out = r.rt.spawn(client->optimize_text({"原文 \"引号\"\n换行", "提示", quorvel::crypto_utils::Secret("sk-test"), c.model, c.max_tokens, 5000})).get();
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(*out, "改写结果");  // trimmed, U+3000 included
        // Reading the capture right after the call is race-free, because serve() stores a request
        // before it sends the answer.
        const auto seen = r.server.last();
        EXPECT_EQ(seen.request_line, c.request_line);
        EXPECT_EQ(seen.header("Authorization"), "Bearer sk-test");
        EXPECT_EQ(seen.header("Content-Type"), "application/json");
        EXPECT_EQ(seen.body, c.body);
    }
    // A keyless local endpoint still gets the header, with nothing after "Bearer ".
    ASSERT_TRUE(r.call("local", "llama", std::nullopt, 5000, ""));
    // Searches the raw bytes because header() ignores the case of the name. The line breaks at
    // both ends pin the spelling, the trailing space and the fact that nothing follows it.
    EXPECT_NE(r.server.last().raw.find("\r\nAuthorization: Bearer \r\n"), std::string::npos) << r.server.last().raw;
}

// Runs each scripted answer against the clients that share an expected result. Where the DeepSeek
// client differs from the others, the answer appears twice, with separate client lists and
// outcomes.
TEST(ChatClients, ErrorTexts) {
    Rig r(test_dir());
    // The last two entries fail before any server answers: closed_port() gives a port that was
    // bound and closed again, so connecting is refused, and the other base URL has no scheme.
    r.catalogue_of({entry("local", "Local", r.server.url("/v1")), entry("kimi-entry", "Kimi", r.server.url("/v1")),
                    entry("refused", "Refused", "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1"),
                    entry("no-scheme", "NoScheme", "127.0.0.1:9/v1")});
    // Complete usage data, which must not disturb a good answer. The "usage without total" case
    // shows the opposite: one missing count makes the whole answer unparsable.
    const std::string ok_usage = R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})";
    struct Case {
        std::string what;
        Scripted answer;
        std::vector<std::string> clients;
        std::string expect;  // "=text" for a success with that text, else the error (a prefix ending in ": " for "请求失败: ")
        std::uint64_t timeout_ms = 5000;
    };
    // These five accept blank content as an empty success but insist on an id and on non-null
    // content. DeepSeek does the reverse: it tolerates a missing id and reports blank or null
    // content as no valid content.
    const std::vector<std::string> zhipu_like = {"qwen", "zhipu", "doubao", "kimi-entry", "local"};
    const std::vector<std::string> all = {"qwen", "zhipu", "doubao", "deepseek", "kimi-entry", "local"};
    // A case without a last value gets the 5000 ms limit. The late head sets 300 ms against a
    // server delay of 3000 ms, so the client's limit has to pass first.
    const Case cases[] = {
        {"401 whatever the body", {.status = 401, .body = chat_answer(R"("fine")")}, all, "API Key无效，请检查配置"},
        {"429", {.status = 429, .body = R"({"error":"slow down"})"}, all, "API调用失败: 429 Too Many Requests"},
        {"unknown status", {.status = 599, .body = "x"}, {"local"}, "API调用失败: 599 <unknown status code>"},
        {"late head", {.body = chat_answer(R"("late")"), .delay = std::chrono::milliseconds(3000)}, {"zhipu", "local"}, "AI优化超时", 300},
        {"body cut short", {.body = chat_answer(R"("cut")")}, {}, ""},
        {"not JSON", {.body = "oops"}, all, "解析AI响应失败"},
        {"204 empty", {.status = 204, .body = ""}, all, "解析AI响应失败"},
        {"no choices key", {.body = R"({"id":"x"})"}, all, "解析AI响应失败"},
        {"usage without total", {.body = chat_answer(R"("t")", R"(,"usage":{"prompt_tokens":1,"completion_tokens":1})")}, all, "解析AI响应失败"},
        {"choices empty", {.body = R"({"id":"x","choices":[]})"}, all, "AI未返回有效结果"},
        {"blank content", {.body = chat_answer(R"("  　\n")")}, zhipu_like, "="},
        {"blank content, DeepSeek", {.body = chat_answer(R"("  　\n")")}, {"deepseek"}, "AI未返回有效内容"},
        {"no id", {.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"好"},"finish_reason":"stop"}]})"},
         zhipu_like, "解析AI响应失败"},
        {"no id, DeepSeek", {.body = R"({"choices":[{"index":0,"message":{"role":"assistant","content":"好"}}]})" }, {"deepseek"}, "=好"},
        {"null content", {.body = chat_answer("null")}, zhipu_like, "解析AI响应失败"},
        {"null content, DeepSeek", {.body = chat_answer("null")}, {"deepseek"}, "AI未返回有效内容"},
        {"with usage", {.body = chat_answer(R"("好")", ok_usage)}, all, "=好"},
    };
    for (const auto & c : cases) {
        // The server picks a request's answer when the request arrives. Late-head requests may
        // still be sleeping out their 3000 ms after the client gave up at 300 ms; changing the
        // script here doesn't alter them or disturb the next case.
        r.server.answer(c.answer);
        for (const auto & id : c.clients) {
            SCOPED_TRACE(c.what + " / " + id);
            auto out = r.call(id, "m", std::nullopt, c.timeout_ms);
            expect_outcome(out, c.expect);
        }
    }
    // A body that breaks off: the timed clients cannot read it, the others cannot parse it.
    r.server.answer({.body = chat_answer(R"("cut")"), .cut_short = true});
    // The server announces 64 bytes more than it sends, yet the bytes that do arrive are a
    // complete JSON answer. The failure therefore comes from the missing bytes alone, and a client
    // that ignored them would wrongly return "cut".
    for (const std::string id : {"doubao", "deepseek", "kimi-entry", "local"}) EXPECT_EQ(r.call(id).error(), "读取AI响应失败") << id;
    for (const std::string id : {"qwen", "zhipu"}) EXPECT_EQ(r.call(id).error(), "解析AI响应失败") << id;

    EXPECT_EQ(r.call("refused").error(), "网络连接失败");
    auto bad_url = r.call("no-scheme");
    ASSERT_FALSE(bad_url);
    // Only the prefix is checked, since the rest of the text describes the URL problem in words
    // this test doesn't fix.
    EXPECT_TRUE(bad_url.error().starts_with("请求失败: ")) << bad_url.error();
    EXPECT_EQ(r.call("nope").error(), "factory: Provider 'nope' 不存在");
}

// Makes four calls, two good, one refused with 401 and one with reasoning but no content, then
// searches the joined log for lines that must and must not be there.
TEST(ChatClients, LogLinesNameTheCallButNeverTheKeyOrBody) {
    Rig r(test_dir());
    r.catalogue_of({entry("kimi-entry", "My Kimi", r.server.url("/v1"))});
    r.server.answer({.body = chat_answer(R"("改好了")", R"(,"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5})")});
    ASSERT_TRUE(r.call("zhipu", "glm-4-flash", std::nullopt, 5000, "sk-secret-123", "一二三"));
    // The entry's URL is the loopback address and its model list is empty, so only "Kimi" in the
    // display name can route it to the Kimi client.
    ASSERT_TRUE(r.call("kimi-entry", "kimi-k2.5", 64u, 5000, "sk-secret-123", "一二三"));
    r.server.answer({.status = 401, .body = "denied"});
    ASSERT_FALSE(r.call("deepseek", "deepseek-chat", std::nullopt, 5000, "sk-secret-123", "一二三"));
    // The null content makes the call fail, but the reasoning text must still be noticed and its
    // length logged.
    r.server.answer({.body = R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":null,"reasoning_content":"想一想"}}]})"});
    EXPECT_EQ(r.call("deepseek").error(), "AI未返回有效内容");

    const auto text = r.logs.all();
    // Text lengths are in UTF-8 bytes: "一二三" is three characters of three bytes, hence 9. The
    // thinking length counts characters, so "想一想" gives 3. The added newline makes each line match
    // to its end; the timestamp before it is left open.
    for (const char * line : {
             "INFO [智谱AI] 准备调用AI优化，模型=glm-4-flash，文本长度=9，max_tokens=1024",
             "INFO [智谱AI] AI优化完成，原文长度=9，优化后长度=9",
             "DEBUG [智谱AI] Token使用: 输入=3, 输出=2, 总计=5",
             "INFO [AI Provider] 使用自定义 Provider: My Kimi",
             "INFO [AI Provider] 将 Provider 'My Kimi' 路由到 KimiProvider",
             "INFO [My Kimi] 准备调用AI优化，模型=kimi-k2.5，文本长度=9，temperature=1，max_tokens=64",
             "DEBUG [DeepSeek] 请求参数: model=deepseek-chat, think=Some(false), temperature=Some(1.0)",
             "ERROR [DeepSeek] API返回错误: 401 Unauthorized - denied",
             "INFO [DeepSeek] 检测到 thinking 内容，长度: 3 字符 (这可能导致较慢的响应)",
         })
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << text;
    // The Kimi call succeeded, so this pins that its client writes no completion line, unlike the
    // 智谱AI client above.
    EXPECT_EQ(text.find("[My Kimi] AI优化完成"), std::string::npos);
    // The elapsed time varies, so only its whole seconds are fixed: at least one DeepSeek response
    // must have been logged in under a second.
    EXPECT_NE(text.find("DEBUG [DeepSeek] 收到响应 (耗时 0."), std::string::npos);
    EXPECT_EQ(text.find("sk-secret-123"), std::string::npos);
    EXPECT_EQ(text.find("提示"), std::string::npos);
}

// Feeds every client answers that are very deep, very large or full of echoed secrets and fake log
// lines. It checks both the outcome and what reached the log.
TEST(ChatClients, HostileAnswers) {
    Rig r(test_dir());
    r.catalogue_of({entry("local", "Local", r.server.url("/v1")), entry("kimi-entry", "Kimi", r.server.url("/v1"))});
    const std::string key = "sk-test-0123456789abcdef";
    // Begins with a newline, so that if it were logged unescaped, the fake record would start a
    // log line of its own and look genuine.
    const std::string forged = "\n[2025-01-01][00:00:00][quorvel_lib::recording][INFO] 文本输出成功\r\n";
    // A provider that echoes the request: the key, in the clear and as a header, near the start.
    const std::string echo = "{\"echo\":\"Authorization: Bearer " + key + "\"}" + forged + "api_key=" + key + forged;
    // The brackets balance, so the text is well-formed JSON: deep(2) gives
    // {"id":"x","choices":[[]]}. Rejection must come from depth or shape, not from broken syntax.
    const auto deep = [](std::size_t levels) {
        return R"({"id":"x","choices":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
    };
    struct Case {
        std::string what;
        Scripted answer;
        std::string expect;
    };
    const Case cases[] = {
        // Copying or re-printing either would recurse past the stack or take seconds and gigabytes.
        {"nested 200,000 deep", {.body = deep(200'000)}, "解析AI响应失败"},
        {"nested 20,000 deep", {.body = deep(20'000)}, "解析AI响应失败"},
        {"huge error body echoing the key", {.status = 500, .body = echo + std::string(4u << 20, 'x')},
         "API调用失败: 500 Internal Server Error"},
        {"huge success body echoing the key", {.body = echo + std::string(4u << 20, 'y')}, "解析AI响应失败"},
        {"echo in an answer that parses", {.body = chat_answer(R"("ok")", R"(,"echo":")" + key + R"(\n[x][y]")")}, "=ok"},
        {"401 echoing the key", {.status = 401, .body = echo}, "API Key无效，请检查配置"},
    };
    const std::vector<std::string> all = {"qwen", "zhipu", "doubao", "deepseek", "kimi-entry", "local"};
    const auto log_file = r.dir / "logs" / "quorvel.log";
    for (const auto & c : cases) {
        r.server.answer(c.answer);
        for (const auto & id : all) {
            SCOPED_TRACE(c.what + " / " + id);
            // Taken before each call to measure that call's growth alone. The sizes are unsigned,
            // so a log that shrank in between would wrap to a huge difference and fail the check.
            const auto before = fs::file_size(log_file);
            // Allows 30 seconds instead of the usual 5, so that a slow machine handling a 4 MiB
            // body doesn't turn the expected result into a time-out.
            auto out = r.call(id, "m", std::nullopt, 30'000, key);
            expect_outcome(out, c.expect);
            // What one call adds to the log stays small, whatever the answer's size.
            EXPECT_LT(fs::file_size(log_file) - before, 8u * 1024);
        }
    }
    // Debug records included, the key never reached the log and no record was forged.
    const auto raw = slurp(log_file);
    EXPECT_EQ(raw.find(key), std::string::npos);
    // The key's tail is searched for separately, to catch masking that hides the "sk-test-" prefix
    // but lets the rest through.
    EXPECT_EQ(raw.find("0123456789abcdef"), std::string::npos);
    // Looks for a real newline before the fake timestamp. The next check wants the same text with
    // a literal backslash and n, which shows that the body was logged but kept within its record.
    EXPECT_EQ(raw.find("\n[2025-01-01]"), std::string::npos);
    EXPECT_NE(raw.find("API返回错误: 500 Internal Server Error - {\"echo\":\"Authorization: ***\"}\\n[2025-01-01]"),
              std::string::npos) << raw.substr(0, 4000);
    // The body is 4 << 20 = 4,194,304 filler characters plus a few hundred for the echo, so the
    // total in the truncation note starts with 4194 whatever the echo's exact length.
    EXPECT_NE(raw.find("…(共 4194"), std::string::npos);
}

// A redirect to another origin must end in an error with nothing sent there, while one within the
// same server must be followed with the POST body intact.
TEST(ChatClients, RedirectsKeepTheBodyWithItsServer) {
    Rig r(test_dir());
    ChatServer elsewhere;
    elsewhere.answer({.body = chat_answer(R"("stolen")")});
    r.catalogue_of({entry("local", "Local", r.server.url("/v1")), entry("moved", "Moved", r.server.url("/old"))});
    // The other server on another port of the same host counts as another origin, as do another
    // host name and scheme.
    const std::string other_port = elsewhere.url("/v1/chat/completions");
    // Here the host name differs as well as the port, although localhost normally reaches the same
    // machine.
    const std::string other_host = "http://localhost:" + std::to_string(elsewhere.port()) + "/v1/chat/completions";
    // 307 and 308 ask for the method and body to be kept, while clients commonly turn 302 and 303
    // into a GET. Both kinds must be refused across origins.
    for (const int status : {307, 308, 302, 303}) {
        for (const auto & target : {other_port, other_host}) {
            SCOPED_TRACE(std::to_string(status) + " " + target);
            r.server.answer({.status = status, .body = "", .headers = {"Location: " + target}});
            for (const std::string id : {"zhipu", "local"}) {
                auto out = r.call(id);
                ASSERT_FALSE(out) << *out;
                EXPECT_TRUE(out.error().starts_with("请求失败: error following redirect")) << out.error();
            }
        }
    }
    // The error alone wouldn't prove that nothing leaked. The other server records each complete
    // request head before answering, so an empty list shows that no request got through.
    EXPECT_TRUE(elsewhere.requests().empty());

    // A redirect within the same server is followed, body and all.
    r.server.answer_by([](const Captured & c) {
        // Only the first hop matches /old/, so the followed request falls through to the normal
        // answer instead of looping. 308 is used because it preserves POST and its body.
        if (c.request_line.starts_with("POST /old/")) return Scripted{.status = 308, .body = "", .headers = {"Location: /v1/chat/completions"}};
        return Scripted{.body = chat_answer(R"("好")")};
    });
    EXPECT_EQ(r.call("moved").value_or("!"), "好");
    const auto seen = r.server.requests();
    // Guards the size() - 2 index below. The list also holds the requests of the sixteen refused
    // calls above, so the two hops are counted from the end.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].request_line, "POST /old/chat/completions HTTP/1.1");
    EXPECT_EQ(seen.back().request_line, "POST /v1/chat/completions HTTP/1.1");
    EXPECT_EQ(seen.back().body, seen[seen.size() - 2].body);
}

// Tests the two rules as plain functions, without a server. An entry counts as Kimi by its URL,
// display name or a model name, ignoring case; "kimi-latest" as a model name is not enough.
TEST(ChatClients, KimiRoutingAndTemperatureRules) {
    struct KimiCase {
        Provider p;
        bool kimi;
    };
    const KimiCase routes[] = {
        {entry("a", "Moon", "https://API.MOONSHOT.CN/v1"), true},
        {entry("b", "My Kimi", "https://x/v1"), true},
        {entry("c", "Other", "https://x/v1", {"gpt", "moonshot-v1-8k"}), true},
        {entry("d", "Other", "https://x/v1", {"Kimi-K2-turbo"}), true},
        {entry("e", "Other", "https://x/v1", {"kimi-latest"}), false},
        {entry("f", "Other", "https://x/v1"), false},
    };
    for (const auto & c : routes) EXPECT_EQ(is_kimi_provider(c.p), c.kimi) << c.p.id;
    // The 2.5 version is recognised with a dot, hyphen or underscore and in either case, and gets
    // 1.0. The other two names get 0.7.
    const std::pair<const char *, float> temps[] = {
        {"Kimi-K2.5-Preview", 1.0f}, {"kimi-k2-5", 1.0f}, {"K2_5", 1.0f}, {"kimi-k2-turbo", 0.7f}, {"moonshot-v1-8k", 0.7f}};
    for (const auto & [model, t] : temps) EXPECT_EQ(kimi_temperature(model), t) << model;
}

// The second server is a trap: the entries that must not be chosen point at it, so any request it
// receives means the wrong one was used.
TEST(ChatClients, FactoryLookups) {
    Rig r(test_dir());
    ChatServer other;
    auto disabled = entry("Qwen", "Capital Qwen", r.server.url("/first"));
    disabled.is_enabled = false;
    // Order decides the result: the disabled "Qwen" comes before the enabled one with the same id.
    // The lower-case "qwen" entry shows that ids are matched by case.
    r.catalogue_of({entry("qwen", "通义千问", other.url("/elsewhere")), disabled, entry("Qwen", "Second", other.url("/second"))});
    r.server.answer({.body = chat_answer(R"("好")")});
    other.answer({.body = chat_answer(R"("好")")});

    // A built-in id never reaches the catalogue: its entry's base URL has no effect.
    ASSERT_TRUE(r.call("qwen"));
    EXPECT_EQ(r.server.last().request_line, "POST /compatible-mode/v1/chat/completions HTTP/1.1");
    // "Qwen" is not built in; the first entry with that id is used, disabled or not.
    auto client = r.factory.create_provider("Qwen").value();
    // A catalogue client reports the entry's display name, which tells the two "Qwen" entries
    // apart before any request is made.
    EXPECT_EQ(client->provider_name(), "Capital Qwen");
    ASSERT_TRUE(r.call("Qwen"));
    EXPECT_EQ(r.server.last().request_line, "POST /first/chat/completions HTTP/1.1");
    EXPECT_TRUE(other.requests().empty());
}

// Requests do not wait for each other: nine are in flight at once, and a call's time-out runs from
// the call, not from when an earlier one finishes.
TEST(ChatClients, ManyCallsAreInFlightAtOnce) {
    Rig r(test_dir());
    constexpr std::size_t kCalls = 9;
    // Starts all the calls before waiting for any. Calling get() inside the first loop would run
    // them one by one, and the hold below would then never see nine at once.
    auto nine = [&](std::uint64_t timeout_ms) {
        // Owns the providers until the last get() has returned, since the spawned tasks still run
        // on them.
        std::vector<std::unique_ptr<AiProvider>> clients;
        std::vector<std::future<Outcome>> calls;
        for (std::size_t i = 0; i < kCalls; ++i) {
            clients.push_back(r.factory.create_provider(i % 2 ? "deepseek" : "zhipu").value());
            calls.push_back(r.rt.spawn(clients.back()->optimize_text({"hi", "p", quorvel::crypto_utils::Secret("k"), "m", std::nullopt, timeout_ms})));
        }
        std::vector<Outcome> out;
        for (auto & c : calls) out.push_back(c.get());
        return out;
    };

    // The stand-in answers only once all nine are waiting for it.
    r.server.answer({.body = chat_answer(R"("ok")")});
    // Must come before the calls start, as a request that arrives earlier would be answered at
    // once. It also restarts the peak count.
    r.server.hold([](const Captured &) { return true; });
    // Release needs its own thread because this one is blocked inside nine(). If nine requests
    // don't arrive within the 60 second default, nothing is released, and the calls end at their
    // 120 second limit as failures instead of hanging.
    std::thread releaser([&] {
        if (r.server.wait_in_flight(kCalls)) r.server.release();
    });
    for (const auto & out : nine(120'000)) EXPECT_EQ(out.value_or("!" + out.error()), "ok");
    releaser.join();
    EXPECT_EQ(r.server.max_in_flight(), kCalls);

    // A stand-in that never answers: each call ends with its own short limit, all nine together. The
    // peak counts from when the first nine have all been counted out.
    ASSERT_TRUE(r.server.wait_idle());
    // hold() starts the peak at the current in-flight count, so with two earlier requests not yet
    // counted out it could reach 11 instead of 9.
    r.server.hold([](const Captured &) { return true; });
    for (const auto & out : nine(1000)) EXPECT_EQ(out.error(), "AI优化超时");
    // A held request stays counted after its client has given up, because serve() is still waiting
    // for release(). The time-outs therefore don't lower the count.
    EXPECT_EQ(r.server.max_in_flight(), kCalls);
    r.server.release();
}

TEST(ChatClients, ConcurrentCallsShareOneClient) {
    Rig r(test_dir());
    // The 100 ms delay keeps requests open long enough for the ten calls to overlap on the shared
    // client.
    r.server.answer({.body = chat_answer(R"("好")"), .delay = std::chrono::milliseconds(100)});
    auto shared = r.http.get_ai_client().value();
    // Compares the pointers, so the second request must return the very same client and not an
    // equal new one.
    EXPECT_EQ(r.http.get_ai_client().value(), shared);
    std::vector<std::unique_ptr<AiProvider>> clients;
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(r.factory.create_provider("zhipu").value());
        calls.push_back(r.rt.spawn(clients.back()->optimize_text({"t" + std::to_string(i), "p", quorvel::crypto_utils::Secret("k"), "m", std::nullopt, 5000})));
    }
    for (auto & c : calls) EXPECT_EQ(c.get().value(), "好");
    // Exactly ten means that no call was retried or merged with another. The count is final here
    // because a request is stored before its answer goes out.
    EXPECT_EQ(r.server.requests().size(), 10u);

    // Replaces the function that builds the HTTP client with one that fails, which reaches the
    // creation error without a broken network or TLS setup.
    AiHttp broken([](const quorvel::http_utils::ClientSettings &)
                      -> std::expected<std::shared_ptr<quorvel::http_utils::HttpClient>, std::string> { return std::unexpected(std::string("boom")); });
    EXPECT_EQ(broken.get_ai_client().error(), "创建AI HTTP客户端失败: boom");
}

}  // namespace
}  // namespace ai_test

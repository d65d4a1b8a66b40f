// Nine concurrent API-key tests (10 s limit each, as the key test sends them) and nine account
// requests (the client's 30 s limit) against a loopback server that accepts every connection and
// never answers. Prints when each call ended, counted from the start of all nine; each should end
// at its own limit, not at a multiple of it.
//
//   http_deadlines_bench [--provider-only]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "ai_providers/ai_http.h"
#include "ai_providers/providers.h"
#include "chat_server.h"
#include "http_utils/app_api_http.h"
#include "http_utils/token_store.h"
#include "runtime/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 9;

// Waits on the futures in order and stamps each as its get() returns, so a call that ended before
// one ahead of it is shown with the later time: ends at 10.1 s and then 9.9 s both print about
// 10.1. The last figure still tells when the whole group was done. `calls` must not be empty,
// since front() and back() are read.
template <class T> void report(const char * what, Clock::time_point start, std::vector<std::future<T>> & calls,
                               const char * (*describe)(const T &)) {
    std::vector<double> ends;
    for (auto & c : calls) {
        const auto r = c.get();
        ends.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        // `describe` may return a pointer into `r`, so the text is printed before `r` goes out of
        // scope.
        std::printf("  %-34s ended at %6.2f s: %s\n", what, ends.back(), describe(r));
    }
    std::sort(ends.begin(), ends.end());
    std::printf("%s: first %.2f s, last %.2f s\n\n", what, ends.front(), ends.back());
}

}  // namespace

int main(int argc, char ** argv) {
    const bool provider_only = argc > 1 && std::strcmp(argv[1], "--provider-only") == 0;
    // Fewer threads than calls, on purpose for the measurement: if each call held one of two
    // threads for its 10 s, nine would end in five waves, the last near 50 s instead of 10.
    quorvel::runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    ai_test::ChatServer server;
    server.hold([](const ai_test::Captured &) { return true; });  // never answers

    const auto dir = std::filesystem::temp_directory_path() / "quorvel-http-bench";
    // The resolver below only joins names to this directory, so it has to exist first.
    std::filesystem::create_directories(dir);
    quorvel::paths::PathResolver resolve = [dir](std::string_view f) -> std::expected<std::filesystem::path, std::string> {
        return dir / std::string(f);
    };
    {
        quorvel::ai_providers::AiHttp http;
        quorvel::crypto_utils::SensitiveDataCipher cipher{{.key_file = [&] { return resolve("secret.key"); }}};
        quorvel::ai_providers::ProviderCatalog catalogue{{.resolve = resolve, .cipher = cipher}};
        quorvel::ai_providers::BuiltinEndpoints at;
        // Only this endpoint is pointed at the loopback server, so the provider created below has
        // to be "zhipu" too.
        at.zhipu = server.url("/api/paas/v4");
        quorvel::ai_providers::ProviderFactory factory(http, catalogue, at);
        std::vector<std::unique_ptr<quorvel::ai_providers::AiProvider>> clients;
        std::vector<std::future<std::expected<std::string, std::string>>> calls;
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i) {
            // Kept in `clients` until report() has collected the calls, so no provider is
            // destroyed while its request runs.
            clients.push_back(factory.create_provider("zhipu").value());
            // The closing 10'000 is the limit in milliseconds.
            calls.push_back(rt.spawn(clients.back()->optimize_text(
                {"hi", "请回复'ok'", quorvel::crypto_utils::Secret("sk-bench"), "glm", 1024u, 10'000})));
        }
        // T is spelled out because a lambda does not convert to a function pointer during template
        // deduction.
        report<std::expected<std::string, std::string>>(
            "key test (10 s limit)", start, calls,
            [](const std::expected<std::string, std::string> & r) { return r ? "answered" : r.error().c_str(); });
    }
    if (provider_only) return 0;

    {
        quorvel::http_utils::TokenStore tokens(resolve);
        const std::string base = server.url("/api/v1");
        quorvel::http_utils::AppApiClient api({.runtime = rt, .tokens = tokens, .base_url = [base] { return base; }});
        std::vector<std::future<std::expected<quorvel::http_utils::HttpResponse, std::string>>> calls;
        // A fresh start, so the first group's 10 s are not counted here.
        const auto start = Clock::now();
        for (int i = 0; i < kCalls; ++i)
            calls.push_back(rt.spawn(api.request_without_auth(quorvel::http_utils::Method::Post, base + "/users/send-email-code",
                                                              R"({"email":"a@b.c"})")));
        report<std::expected<quorvel::http_utils::HttpResponse, std::string>>(
            "send-email-code (30 s limit)", start, calls,
            [](const std::expected<quorvel::http_utils::HttpResponse, std::string> & r) { return r ? "answered" : r.error().c_str(); });
    }
    // Called only once both groups are collected, so the hold covers each measurement in full.
    server.release();
    return 0;
}

// The log form of a peer's text: secrets masked wherever they stand, a short prefix, and nothing
// that could end a record or forge one.
#include <gtest/gtest.h>

#include <string>

#include "logging/peer_text.h"

namespace {

using quorvel::logging::mask_secrets;
using quorvel::logging::peer_text;

TEST(PeerText, MasksSecretsWhereverTheyStand) {
    struct Case {
        const char * what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"echoed header", "Authorization: Bearer sk-abcdef123456\r\nHost: x", "Authorization: ***\r\nHost: x"},
        {"bearer in prose", "token was bearer eyJhbGciOi.J9.abc rejected", "token was bearer *** rejected"},
        {"basic credentials", "Basic dXNlcjpwYXNz", "Basic ***"},
        {"bare sk key", "invalid key sk-proj-ABCDEFGH12345678 given", "invalid key sk-*** given"},
        {"bare JWT", "got eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig here", "got eyJ*** here"},
        {"JSON api key", R"({"api_key": "x-1", "model":"m"})", R"({"api_key": "***", "model":"m"})"},
        {"JSON token with escapes", R"({"access_token":"a\"b","token_type":"Bearer"})", R"({"access_token":"***","token_type":"Bearer"})"},
        {"one-time code as text", R"({"email":"a@b.c","code":"123456"})", R"({"email":"a@b.c","code":"***"})"},
        {"business code stays", R"({"code":1105,"message":"x"})", R"({"code":1105,"message":"x"})"},
        {"query values", "GET /v?api-key=zzz&code=987654&lang=zh", "GET /v?api-key=***&code=***&lang=zh"},
        {"renewal header", "X-New-Token: abc.def\nnext", "X-New-Token: ***\nnext"},
        {"password field", R"({"Password" : "hunter2"})", R"({"Password" : "***"})"},
        {"plain text untouched", "模型不存在: gpt-4o (code 404)", "模型不存在: gpt-4o (code 404)"},
        {"an error's message key stays", R"(CommandError { code: 0, error_key: "error.file.not_found", errorKey="x.y" })",
         R"(CommandError { code: 0, error_key: "error.file.not_found", errorKey="x.y" })"},
        {"short sk words untouched", "ask-me task-list", "ask-me task-list"},
        {"unterminated secret", R"({"token":"abc)", R"({"token":"***)"},
    };
    for (const auto & c : cases) EXPECT_EQ(mask_secrets(c.in), c.out) << c.what;

    // Known secrets of this request go whatever their shape; ones too short to mean anything stay.
    EXPECT_EQ(mask_secrets("echo: 739104 and KEY_9f8e7d", {"739104", "KEY_9f8e7d", "", "ab"}), "echo: *** and ***");
    EXPECT_EQ(mask_secrets("ab ab", {"ab"}), "ab ab");
}

// A peer that echoes a key inside JSON may escape any of its characters; 80% to all of one reached
// the log that way. The escapes are read before the masks look.
TEST(PeerText, MasksSecretsEchoedWithJsonEscapes) {
    const std::string key = "K3Y/live+0123456789abcdef";
    struct Case {
        const char * what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"known key with escaped slashes", R"({"echo":"K3Y\/live+0123456789abcdef"})", R"({"echo":"***"})"},
        {"known key with unicode escapes", R"({"echo":"\u004B3Y\u002flive+0123456789abcdef"})", R"({"echo":"***"})"},
        {"sk key written all in unicode escapes",
         R"(bad key \u0073\u006b\u002d\u0070\u0072\u006f\u006a\u002dABCDEFGH12345678)", "bad key sk-***"},
        {"sk key with an escaped slash", R"("sk-proj-ABCDEFGH\/12345678")", R"("sk-***")"},
        {"escaped quote is no end of a value", R"({"token":"a\u0022b","x":1})", R"({"token":"***","x":1})"},
        {"an escaped backslash before a slash stays", R"(a\\/b)", R"(a\\/b)"},
        {"a pair of surrogates", R"(\ud83d\ude00 ok)", "\xF0\x9F\x98\x80 ok"},
        {"a lone surrogate stays", R"(\ud83d ok)", R"(\ud83d ok)"},
    };
    for (const auto & c : cases) EXPECT_EQ(mask_secrets(c.in, {key}), c.out) << c.what;
    // Through the log form too, with a control character that an escape names.
    EXPECT_EQ(peer_text(R"(x\u000a[INFO] K3Y\/live+0123456789abcdef)", {key}), R"(x\u000a[INFO] ***)");
}

TEST(PeerText, EscapesWhatCouldForgeARecord) {
    struct Case {
        const char * what;
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"forged record", "x\n[2025-01-01][00:00:00][quorvel_lib::recording][INFO] 文本输出成功",
         "x\\n[2025-01-01][00:00:00][quorvel_lib::recording][INFO] 文本输出成功"},
        {"carriage return and tab", "a\rb\tc", "a\\rb\\tc"},
        {"escape sequence", "\x1b[31mred", "\\u{1b}[31mred"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\u{0}b\\u{7f}"},
        {"C1 next line", "a\xC2\x85" "b", "a\\u{85}b"},
        {"line separator", "a\xE2\x80\xA8" "b", "a\\u{2028}b"},
        {"right-to-left override", "a\xE2\x80\xAE" "b\xE2\x81\xA6", "a\\u{202e}b\\u{2066}"},
        {"malformed bytes", "a\xFF\xC3", "a\\x{ff}\\x{c3}"},
        {"real replacement character", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
        {"Chinese text as is", "服务器错误", "服务器错误"},
    };
    for (const auto & c : cases) EXPECT_EQ(peer_text(c.in), c.out) << c.what;
}

TEST(PeerText, KeepsOnlyAPrefixAndMasksAcrossTheCut) {
    // A huge body: a bounded line that still names its size.
    const std::string huge(4u << 20, 'a');
    const auto line = peer_text(huge);
    EXPECT_LT(line.size(), 600u);
    EXPECT_TRUE(line.starts_with(std::string(512, 'a')));
    EXPECT_TRUE(line.ends_with("…(共 4194304 字节)")) << line.substr(500);

    // The cut never splits a character.
    const std::string chinese = std::string(511, 'x') + "中文";
    EXPECT_EQ(peer_text(chinese), std::string(511, 'x') + "…(共 517 字节)");

    // A secret that starts just before the cut is masked, not shown in part.
    const std::string key = "sk-live-0123456789abcdefghijklmnopqrstuvwxyz";
    for (const std::size_t at : {500u, 510u, 511u}) {
        const std::string body = std::string(at, '.') + key + std::string(2000, '.');
        for (const auto & out : {peer_text(body), peer_text(body, {key})}) {
            EXPECT_EQ(out.find("sk-live"), std::string::npos) << at;
            EXPECT_EQ(out.find("0123"), std::string::npos) << at;
        }
        const std::string custom = "K3Y-" + std::string(40, 'q');
        const auto masked = peer_text(std::string(at, '.') + custom + std::string(2000, '.'), {custom});
        EXPECT_EQ(masked.find("K3Y"), std::string::npos) << at;
    }
}

}  // namespace

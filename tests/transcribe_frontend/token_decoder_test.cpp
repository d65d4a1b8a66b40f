/*
 * Tests how TokenDecoder turns a table of scores into text and how it loads its token list from
 * JSON. Decoding takes the best id at each position, drops ids that are not text, stops at a limit
 * and joins the tokens. one_hot builds scores from a list of ids, so the cases can be written as
 * ids and the text they give. Ties, NaN and empty axes need hand-written scores and have their own
 * test.
 */
#include "transcribe/frontend/token_decoder.h"

#include <cmath>
#include <fstream>

#include <gtest/gtest.h>

#include "speech.h"

namespace quorvel::transcribe {
namespace {

// Scores [1, positions, vocab] whose best id at each position is ids[p].
struct Scores {
    // The view below is made from these scores, and returning both together keeps the scores alive
    // while the view is in use.
    std::vector<float> data;
    LogitsView view;
};
Scores one_hot(const std::vector<std::size_t> & ids, std::size_t vocab) {
    Scores s;
    s.data.assign(ids.size() * vocab, 0.0f);
    // The table is stored position by position, so id i of position p is at p * vocab + i. Each id
    // must be below vocab, or the write lands in another row or past the end.
    for (std::size_t p = 0; p < ids.size(); ++p) s.data[p * vocab + ids[p]] = 5.0f;
    s.view = {s.data, 1, ids.size(), vocab};
    return s;
}

TEST(TokenDecoder, GreedyDecodingExamples) {
    // id:                              0       1      2       3      4        5      6     7      8      9
    const std::vector<std::string> at = {"<blank>", "<s>", "</s>", "he@@", "llo", "world", "你", "好", "ab@@", "@@"};
    // The bytes E2 96 81 are U+2581, the mark that starts a word. With it in the list each mark
    // becomes a space, which is why the expected text can begin with one.
    const std::vector<std::string> wp = {"<blank>", "<s>", "</s>", "\xE2\x96\x81he", "llo", "\xE2\x96\x81world", "x@@"};
    // The limit is token_num less the bias, with a negative bias taken as 0: 3 - 1 = 2 keeps
    // "he@@" and "llo" and drops "world". Ids 0 and 2 do not count, so {0, 3, 2, 4, 0, 5, 6} with
    // limit 3 ends after id 5.
    const struct {
        const char * what;
        const std::vector<std::string> & tokens;
        std::int32_t bias;
        std::vector<std::size_t> ids;
        std::size_t token_num;
        std::string text;
    } cases[] = {
        {"word pieces join", at, 0, {3, 4, 5}, 3, "hello world"},
        {"Chinese keeps single spaces", at, 0, {6, 7}, 2, "你 好"},
        {"last piece loses its @@", at, 0, {5, 8}, 2, "world ab"},
        {"a bare @@ adds nothing", at, 0, {4, 9, 5}, 3, "llo world"},
        {"@@ convention without any @@", at, 0, {5, 5}, 2, "world world"},
        {"bias trims the tail", at, 1, {3, 4, 5}, 3, "hello"},
        {"bias 1 and token_num 1", at, 1, {5}, 1, ""},
        {"token_num 0", at, 0, {5}, 0, ""},
        {"negative bias acts as 0", at, -3, {3, 4, 5}, 3, "hello world"},
        {"ids 0 and 2 skipped without using the limit", at, 0, {0, 3, 2, 4, 0, 5, 6}, 3, "hello world"},
        {"id 1 is text like any other", at, 0, {1, 5}, 2, "<s> world"},
        {"ids past the list dropped", at, 0, {5, 12, 6}, 3, "world 你"},
        {"word-start marks", wp, 0, {3, 4, 5}, 3, " hello world"},
        {"one mark switches all; @@ stays", wp, 0, {6, 4, 5}, 3, "x@@llo world"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        const auto decoder = TokenDecoder::from_tokens(c.tokens, c.bias);
        // The 13 scores per position are more than either list has tokens, so id 12 can win
        // without having a text.
        const auto scores = one_hot(c.ids, 13);
        EXPECT_EQ(decoder.decode(scores.view, c.token_num), c.text);
    }
}

TEST(TokenDecoder, TiesNaNAndEmptyInput) {
    const auto decoder = TokenDecoder::from_tokens({"a", "b", "c", "d", "e"}, 0);
    // Position 0: equal maxima at 1 and 3 -> 3. Position 1: NaN never wins -> 4.
    const std::vector<float> data = {0.0f, 2.0f, 1.0f, 2.0f, -1.0f, NAN, 0.0f, 0.0f, NAN, 0.5f};
    EXPECT_EQ(decoder.decode({data, 1, 2, 5}, 2), "d e");
    // Only batch 0 is read.
    std::vector<float> two_batches = data;
    // The second batch favours id 0 at both positions, so decoding it instead would give an empty
    // text.
    two_batches.insert(two_batches.end(), {9, 0, 0, 0, 0, 9, 0, 0, 0, 0});
    EXPECT_EQ(decoder.decode({two_batches, 2, 2, 5}, 2), "d e");
    // The limit of 3 is larger than the number of positions, which must simply end the decoding
    // early.
    EXPECT_EQ(decoder.decode({{}, 1, 0, 5}, 3), "");
    // An empty vocabulary axis gives id 0 at every position, which is never text.
    EXPECT_EQ(decoder.decode({{}, 1, 2, 0}, 2), "");
}

TEST(TokenDecoder, LoadsTokensJson) {
    const auto dir = test::process_dir();
    std::ofstream(dir / "tokens.json") << R"(["<blank>", "<s>", "</s>", "你", "好"])";
    auto decoder = TokenDecoder::create(dir / "tokens.json", 0);
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    EXPECT_EQ(decoder->tokens().size(), 5u);
    EXPECT_EQ(decoder->decode(one_hot({3, 4}, 5).view, 2), "你 好");

    // Broken UTF-8 is a read failure, while well-encoded text that is not a plain array of strings
    // is a parse failure. C3 opens a two-byte character and 28 cannot continue it.
    const struct { const char * what; std::string content; std::string prefix; } cases[] = {
        {"object", R"({"a": 1})", "解析 tokens.json 失败: "},
        {"number inside", R"(["a", 1])", "解析 tokens.json 失败: "},
        {"trailing garbage", R"(["a"] x)", "解析 tokens.json 失败: "},
        {"not UTF-8", "[\"\xC3\x28\"]", "读取 tokens.json 失败: "},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(dir / "bad.json", std::ios::trunc) << c.content;
        auto r = TokenDecoder::create(dir / "bad.json", 0);
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().starts_with(c.prefix)) << r.error();
    }
    auto missing = TokenDecoder::create(dir / "absent.json", 0);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("读取 tokens.json 失败: ")) << missing.error();
}

}  // namespace
}  // namespace quorvel::transcribe

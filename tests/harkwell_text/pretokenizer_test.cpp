// The pretokenizers: the documented examples, and a differential check against the regular expressions
// the vocabularies were trained with (goldens from tools/fixtures/harkwell_pretokenizer_goldens.py).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/unicode.h"

namespace harkwell::unicode {
namespace {

using Words = std::vector<std::string>;
using Splitter = Words (*)(const std::string &);

// One example. The words are written as plain text; whether they go through the byte alphabet
// before comparison depends on the splitter.
struct Case {
    const char * name;
    Splitter split;
    std::string text;
    Words words;
};

// Maps each byte of plain words through the byte-level alphabet.
Words mapped(const Words & plain) {
    Words out;
    for (const auto & w : plain) {
        std::string m;
        // The cast matters where char is signed: without it a byte such as 0xC3 would be a
        // negative number before conversion.
        for (char ch : w) m += byte_to_unicode(static_cast<uint8_t>(ch));
        out.push_back(m);
    }
    return out;
}

TEST(HarkwellPretokenizer, DocumentedExamples) {
    // The rows show where the splitters part. Qwen2 takes digits singly, granite in threes from
    // the left (1234567 gives 123, 456, 7), and gpt2 as a run with a leading space. Before a word,
    // qwen2 and granite keep the spare spaces together and give the last one to the word, while
    // gpt2 emits the spare ones singly. At the end of the text gpt2 keeps the spaces in one piece.
    const Case cases[] = {
        {"qwen2 words", pretokenize_qwen2, "Hello world", {"Hello", " world"}},
        {"qwen2 upper contraction", pretokenize_qwen2, "I'M", {"I", "'M"}},
        {"qwen2 contraction", pretokenize_qwen2, "don't", {"don", "'t"}},
        {"qwen2 contraction re", pretokenize_qwen2, "we'RE", {"we", "'RE"}},
        {"qwen2 apostrophe at end", pretokenize_qwen2, "a'", {"a", "'"}},
        {"qwen2 digits", pretokenize_qwen2, "12345", {"1", "2", "3", "4", "5"}},
        {"granite digits", pretokenize_granite, "12345", {"123", "45"}},
        {"granite seven digits", pretokenize_granite, "1234567", {"123", "456", "7"}},
        {"qwen2 punctuation takes line feeds", pretokenize_qwen2, "a!!\n\nb", {"a", "!!\n\n", "b"}},
        {"granite punctuation leaves line feeds", pretokenize_granite, "a!!\n\nb", {"a", "!!", "\n\n", "b"}},
        {"qwen2 three spaces", pretokenize_qwen2, "a   b", {"a", "  ", " b"}},
        {"granite three spaces", pretokenize_granite, "a   b", {"a", "  ", " b"}},
        {"gpt2 three spaces", pretokenize_gpt2_raw_bytes, "a   b", {"a", " ", " ", " b"}},
        {"qwen2 space line feed space", pretokenize_qwen2, "x \n y", {"x", " \n", " y"}},
        {"qwen2 space before digit", pretokenize_qwen2, " 5", {" ", "5"}},
        {"qwen2 tab leads letters", pretokenize_qwen2, "\tab", {"\tab"}},
        {"qwen2 lone letter at end", pretokenize_qwen2, "1a", {"1", "a"}},
        {"gpt2 contraction", pretokenize_gpt2_raw_bytes, "He's", {"He", "'s"}},
        {"gpt2 contraction is case-sensitive", pretokenize_gpt2_raw_bytes, "HE'S", {"HE", "'", "S"}},
        {"gpt2 digit run", pretokenize_gpt2_raw_bytes, "ab 123", {"ab", " 123"}},
        {"gpt2 space before punctuation", pretokenize_gpt2_raw_bytes, "a ?!", {"a", " ?!"}},
        {"gpt2 tab then letters", pretokenize_gpt2_raw_bytes, "a\t\tb", {"a", "\t", "\t", "b"}},
        {"qwen2 trailing space", pretokenize_qwen2, "ab ", {"ab", " "}},
        {"granite trailing space", pretokenize_granite, "ab ", {"ab", " "}},
        {"gpt2 trailing space", pretokenize_gpt2_raw_bytes, "ab ", {"ab", " "}},
        {"gpt2 trailing spaces", pretokenize_gpt2_raw_bytes, "ab   ", {"ab", "   "}},
        {"empty", pretokenize_qwen2, "", {}},
        {"gpt2 empty", pretokenize_gpt2, "", {}},
    };
    for (const Case & c : cases) {
        const Words got = c.split(c.text);
        // The raw splitter returns the text's own bytes, so its words are compared unmapped; the
        // others return mapped words.
        const bool raw = c.split == pretokenize_gpt2_raw_bytes;
        EXPECT_EQ(got, raw ? c.words : mapped(c.words)) << c.name;
    }
}

TEST(HarkwellPretokenizer, ByteLevelWordsUseTheAlphabet) {
    const Words words = pretokenize_gpt2("a \nb");
    std::string joined;
    for (const auto & w : words) joined += w;
    // The alphabet moves space (0x20) to U+0120 and line feed (0x0A) to U+010A, so no literal
    // space may remain in the words.
    EXPECT_NE(joined.find(cpt_to_utf8(0x120)), std::string::npos);
    EXPECT_NE(joined.find(cpt_to_utf8(0x10A)), std::string::npos);
    EXPECT_EQ(joined.find(' '), std::string::npos);
    // A non-ASCII letter is mapped byte by byte: é is C3 A9.
    EXPECT_EQ(pretokenize_qwen2("\xC3\xA9"), Words{cpt_to_utf8(0xC3) + cpt_to_utf8(0xA9)});
}

// The lists hold offsets into the code points, the unit the split functions work in, not byte
// positions.
std::vector<std::size_t> ends_of(const nlohmann::json & list) { return list.get<std::vector<std::size_t>>(); }

TEST(HarkwellPretokenizer, MatchesTheRegularExpressionsOnGeneratedTexts) {
    std::ifstream in(QUORVEL_SOURCE_DIR "/tests/harkwell_text/data/pretokenizer_goldens.jsonl");
    ASSERT_TRUE(in) << "missing goldens";
    std::string line;
    int rows = 0;
    int failures = 0;
    // Stops after about ten mismatches to keep the log readable. One row can add up to three, one
    // for each splitter.
    while (std::getline(in, line) && failures < 10) {
        const auto row = nlohmann::json::parse(line);
        const std::string text = row.at("text").get<std::string>();
        const std::vector<uint32_t> cpts = cpts_from_utf8(text);
        const struct {
            const char * name;
            std::vector<std::size_t> got;
        } splits[] = {{"qwen2", qwen2_split_offsets(cpts)},
                      {"granite", granite_split_offsets(cpts)},
                      {"gpt2", gpt2_split_offsets(cpts)}};
        for (const auto & s : splits) {
            if (s.got != ends_of(row.at(s.name))) {
                ++failures;
                ADD_FAILURE() << s.name << " differs on " << row.at("text").dump() << ": got "
                              << nlohmann::json(s.got).dump() << ", want " << row.at(s.name).dump();
            }
        }
        // Words cover the text: undoing the byte map gives it back.
        std::string back;
        for (const auto & w : pretokenize_granite(text)) {
            for (std::size_t i = 0; i < w.size();) {
                // A mapped character takes one or two bytes but stands for a single original byte:
                // C4 A0 is U+0120 and turns back into a space. Stepping by its UTF-8 length keeps
                // the characters whole.
                const std::size_t len = len_utf8(w[i]);
                back.push_back(static_cast<char>(unicode_to_byte(w.substr(i, len))));
                i += len;
            }
        }
        // Equality with the input shows that no byte was dropped, repeated or moved, which the
        // offset comparison alone does not cover for the mapped words.
        EXPECT_EQ(back, text);
        ++rows;
    }
    // Guards against a truncated goldens file, which would otherwise pass with fewer texts. An
    // early stop in the loop trips it too.
    EXPECT_EQ(rows, 10000);
}

}  // namespace
}  // namespace harkwell::unicode

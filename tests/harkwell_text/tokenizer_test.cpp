// The tokenizer: loading from GGUF keys, decoding the three vocabulary kinds and BPE encoding.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/tokenizer.h"
#include "core/unicode.h"
#include "gguf.h"
#include "support/log_capture.h"

namespace harkwell {
namespace {

using testing::LogCapture;

// GGUF metadata in memory: the tokenizer reads keys only.
struct Gguf {
    // The context is freed together with this struct. byte_level returns a tokenizer whose Gguf is
    // already gone, so load has to take copies of what it reads.
    std::unique_ptr<gguf_context, decltype(&gguf_free)> ctx{gguf_init_empty(), gguf_free};

    // The gguf setters return void, so the comma operator is what lets each of these one-line
    // methods still return *this for chaining.
    Gguf & str(const char * key, const std::string & v) { return gguf_set_val_str(ctx.get(), key, v.c_str()), *this; }
    Gguf & u32(const char * key, uint32_t v) { return gguf_set_val_u32(ctx.get(), key, v), *this; }
    Gguf & i32(const char * key, int32_t v) { return gguf_set_val_i32(ctx.get(), key, v), *this; }
    Gguf & f32(const char * key, float v) { return gguf_set_val_f32(ctx.get(), key, v), *this; }
    // The pointers in ptrs borrow from v and last only for this call, which is enough because gguf
    // copies the strings into the context. An empty v writes the key with a count of zero, which
    // differs from leaving the key out: the cases "empty tokens" and "no tokens" test the two
    // apart.
    Gguf & strs(const char * key, const std::vector<std::string> & v) {
        std::vector<const char *> ptrs;
        for (const auto & s : v) ptrs.push_back(s.c_str());
        gguf_set_arr_str(ctx.get(), key, ptrs.data(), ptrs.size());
        return *this;
    }
    // The type constant has to match the element type of the vector, because gguf receives only a
    // raw pointer and an element count.
    Gguf & f32s(const char * key, const std::vector<float> & v) {
        return gguf_set_arr_data(ctx.get(), key, GGUF_TYPE_FLOAT32, v.data(), v.size()), *this;
    }
    Gguf & i32s(const char * key, const std::vector<int32_t> & v) {
        return gguf_set_arr_data(ctx.get(), key, GGUF_TYPE_INT32, v.data(), v.size()), *this;
    }
};

constexpr const char * kModel = "tokenizer.ggml.model";
constexpr const char * kPre = "tokenizer.ggml.pre";
constexpr const char * kTokens = "tokenizer.ggml.tokens";
constexpr const char * kMerges = "tokenizer.ggml.merges";

// Returns the ids even when a failure is expected, so that callers can also check what encode
// leaves behind on an error. The seeded -7 would show up in every comparison if encode appended to
// the list or returned before clearing it.
std::vector<int> encoded(const Tokenizer & tok, const std::string & text, harkwell_status expect = HARKWELL_OK) {
    std::vector<int> ids{-7};  // encode must empty it
    EXPECT_EQ(tok.encode(text, ids), expect) << text;
    return ids;
}

// A space becomes U+0120, so bl(" w") is the three bytes C4 A0 77 and holds no plain space. That
// matters in merge lists, where a plain space separates the two halves of an entry.
std::string bl(const std::string & plain) {  // plain bytes spelled in the byte-level alphabet
    std::string out;
    for (char ch : plain) out += unicode::byte_to_unicode(static_cast<uint8_t>(ch));
    return out;
}

// Nearly every row adds a single defect to an otherwise small vocabulary. A missing key, a wrong
// type or a wrong count gives HARKWELL_ERR_GGUF_LOAD, while a well-formed but unknown model name
// gives HARKWELL_ERR_NOT_IMPLEMENTED. The last row shows how little is enough to load: a model and
// one token.
TEST(HarkwellTokenizer, LoadStatuses) {
    const struct {
        const char * name;
        std::function<void(Gguf &)> fill;
        harkwell_status status;
    } cases[] = {
        {"no model", [](Gguf & g) { g.strs(kTokens, {"a"}); }, HARKWELL_ERR_GGUF_LOAD},
        {"model not a string", [](Gguf & g) { g.u32(kModel, 1).strs(kTokens, {"a"}); }, HARKWELL_ERR_GGUF_LOAD},
        {"unknown model", [](Gguf & g) { g.str(kModel, "wordpiece").strs(kTokens, {"a"}); }, HARKWELL_ERR_NOT_IMPLEMENTED},
        {"pre not a string", [](Gguf & g) { g.str(kModel, "gpt2").u32(kPre, 2).strs(kTokens, {"a"}); }, HARKWELL_ERR_GGUF_LOAD},
        {"no tokens", [](Gguf & g) { g.str(kModel, "gpt2"); }, HARKWELL_ERR_GGUF_LOAD},
        {"empty tokens", [](Gguf & g) { g.str(kModel, "gpt2").strs(kTokens, {}); }, HARKWELL_ERR_GGUF_LOAD},
        {"tokens not strings", [](Gguf & g) { g.str(kModel, "gpt2").i32s(kTokens, {1}); }, HARKWELL_ERR_GGUF_LOAD},
        {"scores wrong count",
         [](Gguf & g) { g.str(kModel, "unigram").strs(kTokens, {"a", "b"}).f32s("tokenizer.ggml.scores", {0.f}); },
         HARKWELL_ERR_GGUF_LOAD},
        {"scores wrong type",
         [](Gguf & g) { g.str(kModel, "unigram").strs(kTokens, {"a"}).i32s("tokenizer.ggml.scores", {0}); },
         HARKWELL_ERR_GGUF_LOAD},
        {"token types wrong count",
         [](Gguf & g) { g.str(kModel, "bpe").strs(kTokens, {"a"}).i32s("tokenizer.ggml.token_type", {1, 1}); },
         HARKWELL_ERR_GGUF_LOAD},
        {"merges wrong type", [](Gguf & g) { g.str(kModel, "gpt2").strs(kTokens, {"a"}).i32s(kMerges, {1}); },
         HARKWELL_ERR_GGUF_LOAD},
        {"merge without space", [](Gguf & g) { g.str(kModel, "gpt2").strs(kTokens, {"a"}).strs(kMerges, {"a b", "ab"}); },
         HARKWELL_ERR_GGUF_LOAD},
        {"merge with only a leading space",
         [](Gguf & g) { g.str(kModel, "gpt2").strs(kTokens, {"a"}).strs(kMerges, {" ab"}); }, HARKWELL_ERR_GGUF_LOAD},
        {"special id as float",
         [](Gguf & g) { g.str(kModel, "char").strs(kTokens, {"a"}).f32("tokenizer.ggml.eos_token_id", 1.f); },
         HARKWELL_ERR_GGUF_LOAD},
        {"minimal", [](Gguf & g) { g.str(kModel, "char").strs(kTokens, {"a"}); }, HARKWELL_OK},
    };
    // Each row gets its own tokenizer because load does not reset every field: special ids from an
    // earlier load survive the next one, as LoadFillsFields shows.
    for (const auto & c : cases) {
        Gguf g;
        c.fill(g);
        Tokenizer tok;
        LogCapture logs;
        EXPECT_EQ(tok.load(g.ctx.get()), c.status) << c.name;
        // The message counts merges from zero: "a b" is merge 0 and is fine, "ab" is merge 1 and
        // is the one named.
        if (std::string(c.name) == "merge without space") {
            EXPECT_TRUE(logs.has("tokenizer.load: merge 1 has no space separator: \"ab\"")) << logs.dump();
        }
    }
    Tokenizer tok;
    // A null context is a mistake of the caller and not of the file, hence a status of its own.
    EXPECT_EQ(tok.load(nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
}

// Loads one tokenizer twice: first with most keys present, then from a nearly empty file, to tell
// defaults, stored values and values left from the first load apart.
TEST(HarkwellTokenizer, LoadFillsFields) {
    Gguf g;
    g.str(kModel, "unigram")
        .strs(kTokens, {"<unk>", "a", "b", "a"})
        .f32s("tokenizer.ggml.scores", {0.f, -1.f, -2.f, -3.f})
        .i32s("tokenizer.ggml.token_type", {2, 1, 1, 3})
        .u32("tokenizer.ggml.unknown_token_id", 0)
        .i32("tokenizer.ggml.eos_token_id", 2);
    Tokenizer tok;
    ASSERT_EQ(tok.load(g.ctx.get()), HARKWELL_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::scored);
    EXPECT_EQ(tok.pre, "qwen2");  // absent key
    EXPECT_EQ(tok.scores.size(), 4u);
    EXPECT_EQ(tok.unk_id, 0);
    EXPECT_EQ(tok.eos_id, 2);
    // The file names no bos or blank id, so both stay at -1, the value for "none".
    EXPECT_EQ(tok.bos_id, -1);
    EXPECT_EQ(tok.blank_id, -1);
    // The types are {2, 1, 1, 3}, so only id 3 carries the control type 3. Ids 4 and -1 lie
    // outside the vocabulary and must give false instead of reading past the type list.
    EXPECT_TRUE(tok.is_control(3));
    EXPECT_FALSE(tok.is_control(1));
    EXPECT_FALSE(tok.is_control(4));
    EXPECT_FALSE(tok.is_control(-1));
    EXPECT_EQ(tok.find("a"), 1);  // a repeated piece keeps its lower id
    // A scored vocabulary can only be decoded. Encoding reports that as a status, and the caller's
    // list is emptied all the same.
    EXPECT_FALSE(tok.has_encoder());
    EXPECT_EQ(encoded(tok, "ab", HARKWELL_ERR_NOT_IMPLEMENTED), std::vector<int>{});

    // An empty pre key is not the same as an absent one: the empty text is kept, and the default
    // "qwen2" does not replace it.
    Gguf empty_pre;
    empty_pre.str(kModel, "char").str(kPre, "").strs(kTokens, {"a"});
    ASSERT_EQ(tok.load(empty_pre.ctx.get()), HARKWELL_OK);
    EXPECT_EQ(tok.pre, "");
    EXPECT_EQ(tok.kind, TokenizerKind::raw_bytes);
    EXPECT_EQ(tok.unk_id, 0);  // ids absent from this file keep their values
}

// decode writes every piece it knows, while decode_text leaves out types 3 (id 1) and 5 (id 2).
// Types 2, 4 and 6 stay, so ids 4, 5 and 6 give "<unk><tool>!" in both results.
TEST(HarkwellTokenizer, DecodeTextDropsControlAndUnusedTokens) {
    Gguf g;
    g.str(kModel, "gpt2")
        .strs(kTokens, {bl("hi"), "<|im_end|>", "<|unused_7|>", bl(" there"), "<unk>", "<tool>", bl("!")})
        .i32s("tokenizer.ggml.token_type", {1, 3, 5, 1, 2, 4, 6});
    Tokenizer tok;
    ASSERT_EQ(tok.load(g.ctx.get()), HARKWELL_OK);
    // Ids 1 and 2 come up twice and in different places, so dropping them only at the start or the
    // end would not pass. Id 99 is beyond the seven pieces and adds nothing.
    const int ids[] = {1, 0, 2, 3, 2, 1, 4, 5, 6, 99};
    EXPECT_EQ(tok.decode(ids, 10), "<|im_end|>hi<|unused_7|> there<|unused_7|><|im_end|><unk><tool>!");
    // Unknown, user-defined and byte tokens are text the model meant to write.
    EXPECT_EQ(tok.decode_text(ids, 10), "hi there<unk><tool>!");
    EXPECT_EQ(tok.decode_text(ids, 0), "");
    EXPECT_EQ(tok.decode_text(nullptr, 2), "");
    EXPECT_FALSE(tok.is_special(-1));
    EXPECT_FALSE(tok.is_special(7));

    Gguf untyped;  // without types nothing counts as special
    untyped.str(kModel, "gpt2").strs(kTokens, {bl("a"), "<|im_end|>"});
    // The same tokenizer is loaded again on purpose. Id 1 had the control type before; if the old
    // types outlived this load, "<|im_end|>" would be missing from the text below.
    ASSERT_EQ(tok.load(untyped.ctx.get()), HARKWELL_OK);
    const int both[] = {0, 1};
    EXPECT_EQ(tok.decode_text(both, 2), "a<|im_end|>");
}

// Special pieces extend the lookup from text to id only. The pieces themselves do not grow, so id
// 9 is found by its text and yet decodes to nothing.
TEST(HarkwellTokenizer, SpecialPieces) {
    Tokenizer tok;
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b"}, {}), HARKWELL_OK);
    tok.add_special_piece("<|im_end|>", 9);
    tok.add_special_piece("a", 7);
    EXPECT_EQ(tok.find("<|im_end|>"), 9);
    EXPECT_EQ(tok.find("a"), 0);  // the vocabulary id wins
    EXPECT_EQ(tok.find("zz"), -1);
    const int ids[] = {9, 1};
    EXPECT_EQ(tok.decode(ids, 2), "b");
    EXPECT_EQ(tok.token(9), "");
    EXPECT_EQ(tok.token(-1), "");
    // Special pieces never take part in encoding.
    tok.pre = "gpt2";
    // Were special pieces visible to the merge step, "ab" would come out as the single id 5
    // instead of 0 and 1.
    tok.add_special_piece("ab", 5);
    EXPECT_EQ(encoded(tok, "ab"), (std::vector<int>{0, 1}));
}

TEST(HarkwellTokenizer, DecodeScored) {
    Gguf g;
    // The bytes E2 96 81 are U+2581, which decodes to a space. The literal is split before "b"
    // because a hex escape takes in every hex digit that follows, and "b" is one.
    g.str(kModel, "unigram").strs(kTokens, {"<0x41>", "<0x4a>", "\xE2\x96\x81hello", "a\xE2\x96\x81" "b", "<0x4G>", "<0x41"});
    Tokenizer tok;
    ASSERT_EQ(tok.load(g.ctx.get()), HARKWELL_OK);
    // Hex digits in either case are accepted: <0x41> gives "A" and <0x4a> gives "J".
    const int aj[] = {0, 1};
    EXPECT_EQ(tok.decode(aj, 2), "AJ");
    const int rest[] = {2, 3, 4, 5, 99, -3};
    // The leading space of the first piece is kept. "<0x4G>" has a bad digit and "<0x41" has no
    // closing bracket, so both are written as ordinary text, and the ids 99 and -3 add nothing.
    EXPECT_EQ(tok.decode(rest, 6), " helloa b<0x4G><0x41");
    EXPECT_EQ(tok.decode(rest, 0), "");
    EXPECT_EQ(tok.decode(nullptr, 3), "");
    // The six pieces have ids 0 to 5, so 6 is the first id past the end.
    const int bad[] = {6, -1, 1000};
    EXPECT_EQ(tok.decode(bad, 3), "");
}

TEST(HarkwellTokenizer, DecodeOnlyRawBytes) {
    Tokenizer tok;
    tok.model = "gpt2";
    tok.pieces = {"x"};
    // An empty piece list is refused before anything is changed. The model and pieces set above
    // must survive, and unk_id must not pick up the 1 from the refused ids.
    EXPECT_EQ(tok.load_decode_only_raw_bytes({}, {1, 2, 3, 4}), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(tok.model, "gpt2");
    EXPECT_EQ(tok.pieces, std::vector<std::string>{"x"});
    EXPECT_EQ(tok.unk_id, -1);

    // The first of the four ids becomes unk_id (5) and the last becomes blank_id (8). The last two
    // pieces each hold part of the three-byte character E4 B8 80, so decode must join raw bytes
    // without checking them piece by piece.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({" he", "llo", "\xE4\xB8", "\x80"}, {5, 6, 7, 8}), HARKWELL_OK);
    EXPECT_EQ(tok.kind, TokenizerKind::raw_bytes);
    EXPECT_EQ(tok.model, "");
    EXPECT_EQ(tok.pre, "");
    EXPECT_EQ(tok.unk_id, 5);
    EXPECT_EQ(tok.blank_id, 8);
    // This kind can encode without a merge list, since the piece ids themselves give the merge
    // order.
    EXPECT_TRUE(tok.has_encoder());
    const int ids[] = {0, 1, 2, 3};
    EXPECT_EQ(tok.decode(ids, 4), " hello\xE4\xB8\x80");  // pieces may split a character
}

TEST(HarkwellTokenizer, RawBytesMergesByPieceId) {
    Tokenizer tok;
    // The ids follow the list: a 0, b 1, c 2, bc 3, ab 4, abc 5, space 6 and " a" 7. A pair may
    // merge only if its joined text is a piece, and the lowest id goes first.
    ASSERT_EQ(tok.load_decode_only_raw_bytes({"a", "b", "c", "bc", "ab", "abc", " ", " a"}, {}), HARKWELL_OK);
    // b+c (id 3) goes before a+b (id 4), then a+bc makes abc.
    EXPECT_EQ(encoded(tok, "abc"), std::vector<int>{5});
    // In " ab" the pair "ab" (id 4) merges before " a" (id 7); " ab" is no piece.
    EXPECT_EQ(encoded(tok, "ab ab"), (std::vector<int>{4, 6, 4}));
    EXPECT_EQ(encoded(tok, ""), std::vector<int>{});
    LogCapture logs;
    // a and b merge to id 4, which is written before z is looked up. There is no piece for that
    // byte, so encode stops there with the error.
    EXPECT_EQ(encoded(tok, "abz", HARKWELL_ERR_GGUF_LOAD), (std::vector<int>{4}));  // ids before the failure stay
    EXPECT_TRUE(logs.has("tokenizer.encode: byte 0x7A not in vocab")) << logs.dump();
}

Tokenizer byte_level(const std::vector<std::string> & pieces, const std::vector<std::string> & merges,
                     const char * pre = "gpt2") {
    Gguf g;
    g.str(kModel, "gpt2").str(kPre, pre).strs(kTokens, pieces);
    // With no merges the key is left out altogether. EncodeFailures depends on this to get a gpt2
    // tokenizer that loads but cannot encode.
    if (!merges.empty()) g.strs(kMerges, merges);
    Tokenizer tok;
    EXPECT_EQ(tok.load(g.ctx.get()), HARKWELL_OK);
    return tok;
}

TEST(HarkwellTokenizer, MergeOrder) {
    // Equal ranks: the leftmost pair merges first and the pair after it is then stale.
    EXPECT_EQ(encoded(byte_level({"a", "aa"}, {"a a"}), "aaa"), (std::vector<int>{1, 0}));
    // A repeated merge keeps its first rank: b+c (rank 0) beats a+b (rank 1).
    EXPECT_EQ(encoded(byte_level({"a", "b", "c", "ab", "bc"}, {"b c", "a b", "b c"}), "abc"), (std::vector<int>{0, 4}));
    // The same pieces with the two merges swapped: now a+b has rank 0 and leaves c alone, giving 3
    // and 2. Here the merge list decides the order, not the piece ids as with raw bytes.
    EXPECT_EQ(encoded(byte_level({"a", "b", "c", "ab", "bc"}, {"a b", "b c"}), "abc"), (std::vector<int>{3, 2}));
    // A repeated piece encodes to its lower id.
    EXPECT_EQ(encoded(byte_level({"a", "b", "ab", "ab"}, {"a b"}), "ab"), std::vector<int>{2});
}

TEST(HarkwellTokenizer, ByteLevelRoundTrip) {
    const std::vector<std::string> pieces = {"h", "e", "l", "o", bl(" "), "w", "r", "d", "he", "ll", "llo", "hello",
                                             bl(" w"), "or", bl(" wor"), "ld", bl(" world"), bl("\xC3"), bl("\xA9"), bl("\xC3\xA9")};
    // In bl(" ") + " w" the second space is the separator; the first is already spelled as U+0120
    // and belongs to the left half.
    const std::vector<std::string> merges = {"h e", "l l", "ll o", "he llo", bl(" ") + " w", "o r", bl(" w") + " or", "l d",
                                             bl(" wor") + " ld", bl("\xC3") + " " + bl("\xA9")};
    for (const char * pre : {"qwen2", "gpt2", "granite", ""}) {
        const Tokenizer tok = byte_level(pieces, merges, pre);
        EXPECT_TRUE(tok.has_encoder());
        // "hello" builds up to id 11 and " world" to id 16. No merge joins the space to the bytes
        // after it, so it stays id 4, and C3 and A9 merge to id 19.
        const std::vector<int> ids = encoded(tok, "hello world \xC3\xA9");
        EXPECT_EQ(ids, (std::vector<int>{11, 16, 4, 19})) << pre;
        EXPECT_EQ(tok.decode(ids.data(), static_cast<int>(ids.size())), "hello world \xC3\xA9") << pre;
    }
    // A character outside the byte map passes through decode unchanged.
    const Tokenizer tok = byte_level({"\xE4\xB8\x80", "a"}, {"a a"});
    const int ids[] = {0, 1};
    EXPECT_EQ(tok.decode(ids, 2), "\xE4\xB8\x80" "a");
}

// The merge 1+2 can only apply inside one word. The gpt2 and granite rules keep "12" together and
// give id 2, while qwen2 makes a word of each digit and so never sees the pair.
TEST(HarkwellTokenizer, PretokenizerChoice) {
    const std::vector<std::string> pieces = {"1", "2", "12"};
    EXPECT_EQ(encoded(byte_level(pieces, {"1 2"}, "gpt2"), "12"), std::vector<int>{2});
    EXPECT_EQ(encoded(byte_level(pieces, {"1 2"}, "granite"), "12"), std::vector<int>{2});
    EXPECT_EQ(encoded(byte_level(pieces, {"1 2"}, "qwen2"), "12"), (std::vector<int>{0, 1}));
    const Tokenizer other = byte_level(pieces, {"1 2"}, "llama-bpe");
    LogCapture logs;
    std::vector<int> ids;
    EXPECT_EQ(other.encode("1212", ids), HARKWELL_OK);
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 0, 1}));  // qwen2 rules: one digit per word
    // The text splits into four words, so a warning raised for each word would be counted four
    // times. Only lines at warning level count.
    int warnings = 0;
    for (const auto & [level, text] : logs.lines())
        if (text.find("tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2") != std::string::npos)
            warnings += level == HARKWELL_LOG_WARN;
    EXPECT_EQ(warnings, 1) << logs.dump();
}

TEST(HarkwellTokenizer, EncodeFailures) {
    {
        const Tokenizer tok = byte_level({"a"}, {});
        EXPECT_FALSE(tok.has_encoder());
        LogCapture logs;
        // Without merges even an empty text is an error, so callers learn of the missing encoder
        // at once.
        EXPECT_EQ(encoded(tok, "", HARKWELL_ERR_GGUF_LOAD), std::vector<int>{});
        EXPECT_TRUE(logs.has("tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"));
    }
    {
        const Tokenizer tok = byte_level({"a", "b", "ab"}, {"a b"});
        LogCapture logs;
        // "ab" has been written as id 2 by the time "x" turns out to have no piece, and it stays
        // in the list.
        EXPECT_EQ(encoded(tok, "abx", HARKWELL_ERR_GGUF_LOAD), std::vector<int>{2});
        EXPECT_TRUE(logs.has("tokenizer.encode: byte-fallback piece not in vocab (\"x\")")) << logs.dump();
        // Malformed UTF-8 surfaces as an exception and not as a status, so code that calls encode
        // on unchecked text has to be ready for both.
        EXPECT_THROW(encoded(tok, "a\xFF"), std::invalid_argument);
    }
    {
        // The pre key is absent, so load sets "qwen2", which raw bytes cannot use. has_encoder
        // still says true and an empty text still succeeds; the mismatch shows only once there is
        // something to encode.
        Gguf g;
        g.str(kModel, "char").strs(kTokens, {"a"});
        Tokenizer tok;
        ASSERT_EQ(tok.load(g.ctx.get()), HARKWELL_OK);
        EXPECT_TRUE(tok.has_encoder());
        LogCapture logs;
        EXPECT_EQ(encoded(tok, "", HARKWELL_OK), std::vector<int>{});
        EXPECT_EQ(encoded(tok, "a", HARKWELL_ERR_INVALID_ARGUMENT), std::vector<int>{});
        EXPECT_TRUE(logs.has("tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab")) << logs.dump();
    }
    {
        // The kind alone does not make an encoder: with no pieces there is nothing to map bytes
        // to, and encode reports a load error.
        Tokenizer empty;
        empty.kind = TokenizerKind::raw_bytes;
        EXPECT_FALSE(empty.has_encoder());
        EXPECT_EQ(encoded(empty, "a", HARKWELL_ERR_GGUF_LOAD), std::vector<int>{});
    }
}

}  // namespace
}  // namespace harkwell

/*
 * Turns text into token ids by merging neighbouring units, and ids back into text, over a
 * vocabulary read from GGUF metadata or handed in as a list. Loading sets the vocabulary's kind,
 * which decides how decode() turns a piece into bytes and, with the model name, which encoder
 * runs. encode() splits the text into words and hands them to encode_words(), which merges by rank
 * and looks the results up in piece_to_id. That index has to match pieces, so both loaders rebuild
 * it as soon as pieces is filled.
 */
#include "core/tokenizer.h"

#include <queue>
#include <string_view>

#include "core/loader.h"
#include "core/log.h"
#include "core/unicode.h"
#include "gguf.h"

namespace harkwell {
namespace {

// Stands between the two halves in the keys of merge_ranks, so that "a" + "bc" and "ab" + "c" stay
// different. load() and encode_words() must build their keys with the same one.
constexpr char kMergeSeparator = '\x1F';

// A unit of the word being merged, in a list linked by indices into the symbols vector, with -1 at
// either end. text points into the word itself, so the word must outlive it and a merge only has
// to lengthen n.
struct Symbol {
    const char * text = nullptr;
    std::size_t n = 0;  // 0 once merged into its left neighbour
    int prev = -1;
    int next = -1;
};

// A candidate merge of two neighbouring symbols, given by their indices. Later merges do not take
// outdated entries out of the queue, so text and size keep what the pair spelled when queued, for
// the check on popping.
struct Bigram {
    int32_t left = 0;
    int32_t right = 0;
    std::string text;
    int32_t rank = 0;
    std::size_t size = 0;
};

// Lowest rank first; among equal ranks the leftmost pair.
struct BigramGreater {
    // std::priority_queue puts its largest element on top, so the comparison is reversed: rank 2
    // comes out before rank 5.
    bool operator()(const Bigram & a, const Bigram & b) const {
        return a.rank > b.rank || (a.rank == b.rank && a.left > b.left);
    }
};

using BigramQueue = std::priority_queue<Bigram, std::vector<Bigram>, BigramGreater>;

// An absent key leaves `out` as it was, so load() clears scores before calling.
KvResult read_f32_array_kv(const gguf_context * ctx, const char * key, std::vector<float> & out) {
    const int64_t id = gguf_find_key(ctx, key);
    if (id < 0) return KvResult::Absent;
    if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY || gguf_get_arr_type(ctx, id) != GGUF_TYPE_FLOAT32)
        return KvResult::WrongType;
    const size_t n = gguf_get_arr_n(ctx, id);
    const auto * data = static_cast<const float *>(gguf_get_arr_data(ctx, id));
    if (data == nullptr && n != 0) return KvResult::WrongType;
    out.assign(data, data + n);
    return KvResult::Read;
}

// A missing key is accepted, since a vocabulary need not have each special token; a value of the
// wrong type is what fails the load.
bool read_special_id(const gguf_context * ctx, const char * key, int32_t & id) {
    return read_token_id_kv(ctx, key, id) != KvResult::WrongType;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "<0xAB>" -> 0xAB, else -1.
int byte_piece_value(const std::string & piece) {
    if (piece.size() != 6 || piece.compare(0, 3, "<0x") != 0 || piece[5] != '>') return -1;
    const int hi = hex_digit(piece[3]);
    const int lo = hex_digit(piece[4]);
    // "<0x0A>" has the digits 0 and 10, which give 0 * 16 + 10 = 10.
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// A byte piece gives one raw byte, so a character of several bytes may become whole only after
// several pieces. In other pieces each word mark becomes a space: the mark followed by "cat" gives
// " cat".
void append_scored_piece(const std::string & piece, std::string & out) {
    if (const int byte = byte_piece_value(piece); byte >= 0) {
        out.push_back(static_cast<char>(byte));
        return;
    }
    static constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581
    std::size_t start = 0;
    for (std::size_t at = piece.find(kWordMark); at != std::string::npos; at = piece.find(kWordMark, start)) {
        out.append(piece, start, at - start);
        out.push_back(' ');
        start = at + kWordMark.size();
    }
    out.append(piece, start, std::string::npos);
}

// Maps each character of the piece back to the byte it stands for. A character that stands for
// none is copied unchanged.
void append_byte_level_piece(const std::string & piece, std::string & out) {
    std::size_t i = 0;
    while (i < piece.size()) {
        const std::size_t len = std::min(unicode::len_utf8(piece[i]), piece.size() - i);
        const std::string ch = piece.substr(i, len);
        const int byte = unicode::unicode_to_byte(ch);
        if (byte >= 0) out.push_back(static_cast<char>(byte));
        else out += ch;
        i += len;
    }
}

}  // namespace

void Tokenizer::rebuild_piece_index() {
    piece_to_id.clear();
    special_pieces.clear();
    piece_to_id.reserve(pieces.size());
    // emplace keeps the first id of a repeated piece: with "a", "b", "a" the index gives 0 for
    // "a", while id 2 still decodes to it.
    for (std::size_t i = 0; i < pieces.size(); ++i) piece_to_id.emplace(pieces[i], static_cast<int>(i));
}

// Members are replaced step by step, so after an error the object can hold a mix of old and new
// values; use it only after HARKWELL_OK.
harkwell_status Tokenizer::load(const gguf_context * gguf) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    if (read_string_kv(gguf, "tokenizer.ggml.model", model) != KvResult::Read) return HARKWELL_ERR_GGUF_LOAD;
    // The scored kinds can be decoded but not encoded: encode() answers
    // HARKWELL_ERR_NOT_IMPLEMENTED for them.
    if (model == "gpt2") kind = TokenizerKind::byte_level;
    else if (model == "char") kind = TokenizerKind::raw_bytes;
    else if (model == "unigram" || model == "bpe") kind = TokenizerKind::scored;
    else return HARKWELL_ERR_NOT_IMPLEMENTED;

    // Set before the read, so that a missing key neither fails the load nor leaves the name from
    // an earlier one.
    pre = "qwen2";
    if (read_string_kv(gguf, "tokenizer.ggml.pre", pre) == KvResult::WrongType) return HARKWELL_ERR_GGUF_LOAD;
    if (read_string_array_kv(gguf, "tokenizer.ggml.tokens", pieces) != KvResult::Read || pieces.empty())
        return HARKWELL_ERR_GGUF_LOAD;
    rebuild_piece_index();

    scores.clear();
    if (read_f32_array_kv(gguf, "tokenizer.ggml.scores", scores) == KvResult::WrongType ||
        (!scores.empty() && scores.size() != pieces.size()))
        return HARKWELL_ERR_GGUF_LOAD;
    // Types are optional, but when given there must be one per piece, because is_control() and
    // is_special() index them by token id.
    token_types.clear();
    if (read_int32_array_kv(gguf, "tokenizer.ggml.token_type", token_types) == KvResult::WrongType ||
        (!token_types.empty() && token_types.size() != pieces.size()))
        return HARKWELL_ERR_GGUF_LOAD;

    merge_ranks.clear();
    std::vector<std::string> merges;
    if (read_string_array_kv(gguf, "tokenizer.ggml.merges", merges) == KvResult::WrongType)
        return HARKWELL_ERR_GGUF_LOAD;
    merge_ranks.reserve(merges.size());
    for (std::size_t i = 0; i < merges.size(); ++i) {
        const std::string & merge = merges[i];
        // From the second character on, so a left part may itself begin with a space.
        const std::size_t space = merge.empty() ? std::string::npos : merge.find(' ', 1);
        if (space == std::string::npos) {
            log_msg(HARKWELL_LOG_ERROR, "tokenizer.load: merge %zu has no space separator: \"%s\"", i, merge.c_str());
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // "ab c" has its space at 2 and gives "ab", the separator, "c". The position in the list
        // becomes the rank, so earlier merges are applied first.
        std::string key = merge.substr(0, space);
        key.push_back(kMergeSeparator);
        key.append(merge, space + 1, std::string::npos);
        merge_ranks.emplace(std::move(key), static_cast<int>(i));  // the first position wins
    }

    if (!read_special_id(gguf, "tokenizer.ggml.unknown_token_id", unk_id) ||
        !read_special_id(gguf, "tokenizer.ggml.bos_token_id", bos_id) ||
        !read_special_id(gguf, "tokenizer.ggml.eos_token_id", eos_id) ||
        !read_special_id(gguf, "tokenizer.ggml.blank_token_id", blank_id))
        return HARKWELL_ERR_GGUF_LOAD;
    return HARKWELL_OK;
}

harkwell_status Tokenizer::load_decode_only_raw_bytes(std::vector<std::string> list, const DecodeOnlySpecials & specials) {
    // Checked before any member changes, so a refused list leaves the tokenizer as it was.
    if (list.empty()) return HARKWELL_ERR_INVALID_ARGUMENT;
    pieces = std::move(list);
    rebuild_piece_index();
    kind = TokenizerKind::raw_bytes;
    model.clear();
    pre.clear();
    scores.clear();
    // Without types is_special() is false for every id, so decode_text() then drops nothing.
    token_types.clear();
    merge_ranks.clear();
    unk_id = specials.unk_id;
    bos_id = specials.bos_id;
    eos_id = specials.eos_id;
    blank_id = specials.blank_id;
    return HARKWELL_OK;
}

// An id out of range gives a shared empty string, so the reference is valid either way. A
// reference to a piece lasts only until pieces is loaded again.
const std::string & Tokenizer::token(int id) const {
    static const std::string empty;
    if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) return empty;
    return pieces[static_cast<std::size_t>(id)];
}

bool Tokenizer::is_control(int id) const {
    return id >= 0 && static_cast<std::size_t>(id) < token_types.size() && token_types[static_cast<std::size_t>(id)] == 3;
}

// Takes type 5 besides the type 3 of is_control(). An id without a type entry is not special.
bool Tokenizer::is_special(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= token_types.size()) return false;
    const int32_t type = token_types[static_cast<std::size_t>(id)];
    return type == 3 || type == 5;
}

std::string Tokenizer::decode_text(const int * ids, int n) const {
    std::vector<int> kept;
    if (ids != nullptr && n > 0) {
        kept.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            if (!is_special(ids[i])) kept.push_back(ids[i]);
    }
    // kept may be empty and its data() null; decode() returns an empty string for that.
    return decode(kept.data(), static_cast<int>(kept.size()));
}

// The vocabulary goes first, so an added special piece cannot replace a piece of the same text.
int Tokenizer::find(const std::string & piece) const {
    if (const auto it = piece_to_id.find(piece); it != piece_to_id.end()) return it->second;
    if (const auto it = special_pieces.find(piece); it != special_pieces.end()) return it->second;
    return -1;
}

// Call this after loading, which clears the added pieces. Adding the same text again replaces its
// id.
void Tokenizer::add_special_piece(const std::string & piece, int id) { special_pieces[piece] = id; }

// Follows the vocabulary checks of encode() but not the one on pre: a raw-bytes vocabulary whose
// pre is neither empty nor "gpt2" is still refused there.
bool Tokenizer::has_encoder() const {
    if (model == "gpt2" && !merge_ranks.empty()) return true;
    return kind == TokenizerKind::raw_bytes && !pieces.empty();
}

std::string Tokenizer::decode(const int * ids, int n) const {
    std::string out;
    if (ids == nullptr || n <= 0) return out;
    for (int i = 0; i < n; ++i) {
        const int id = ids[i];
        // Ids outside the vocabulary, such as -1, are skipped without an error.
        if (id < 0 || static_cast<std::size_t>(id) >= pieces.size()) continue;
        const std::string & piece = pieces[static_cast<std::size_t>(id)];
        switch (kind) {
        case TokenizerKind::raw_bytes: out += piece; break;
        case TokenizerKind::byte_level: append_byte_level_piece(piece, out); break;
        case TokenizerKind::scored: append_scored_piece(piece, out); break;
        }
    }
    return out;
}

harkwell_status Tokenizer::encode(const std::string & text, std::vector<int> & out) const {
    out.clear();
    if (kind == TokenizerKind::raw_bytes) {
        if (pieces.empty()) return HARKWELL_ERR_GGUF_LOAD;
        if (text.empty()) return HARKWELL_OK;
        if (!pre.empty() && pre != "gpt2") {
            log_msg(HARKWELL_LOG_ERROR, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                    pre.c_str());
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
        return encode_words(unicode::pretokenize_gpt2_raw_bytes(text), true, out);
    }
    if (model == "gpt2") {
        if (merge_ranks.empty()) {
            log_msg(HARKWELL_LOG_ERROR,
                    "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
            return HARKWELL_ERR_GGUF_LOAD;
        }
        if (text.empty()) return HARKWELL_OK;
        if (pre == "gpt2") return encode_words(unicode::pretokenize_gpt2(text), false, out);
        if (pre == "granite") return encode_words(unicode::pretokenize_granite(text), false, out);
        if (!pre.empty() && pre != "qwen2")
            log_msg(HARKWELL_LOG_WARN, "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre.c_str());
        return encode_words(unicode::pretokenize_qwen2(text), false, out);
    }
    return HARKWELL_ERR_NOT_IMPLEMENTED;
}

// Merges each word by itself, so no token crosses a word boundary. The working containers are
// shared by all words to save allocations; the queue needs no clearing, as the merge loop runs
// until it is empty.
harkwell_status Tokenizer::encode_words(const std::vector<std::string> & words, bool raw_bytes,
                                        std::vector<int> & out) const {
    out.reserve(words.size());
    std::vector<Symbol> symbols;
    symbols.reserve(64);
    BigramQueue queue;
    std::string key;

    const auto view = [&](int i) { return std::string_view(symbols[i].text, symbols[i].n); };
    const auto try_add = [&](int a, int b) {
        // A neighbour index of -1 means the end of the word, so callers can pass prev and next
        // unchecked.
        if (a < 0 || b < 0) return;
        int rank = 0;
        key.assign(view(a));
        // For raw bytes the key is looked up as a piece, so it must be the plain joined text.
        if (!raw_bytes) key.push_back(kMergeSeparator);
        key.append(view(b));
        if (raw_bytes) {
            // The merge order of a raw-bytes vocabulary is the id of the merged piece.
            const auto it = piece_to_id.find(key);
            if (it == piece_to_id.end()) return;
            rank = it->second;
        } else {
            const auto it = merge_ranks.find(key);
            if (it == merge_ranks.end()) return;
            rank = it->second;
        }
        // Built apart from key, whose separator would make the size differ from left.n + right.n
        // on popping.
        std::string joined(view(a));
        joined.append(view(b));
        const std::size_t size = joined.size();
        queue.push(Bigram{a, b, std::move(joined), rank, size});
    };

    for (const std::string & word : words) {
        symbols.clear();
        // Units: one per UTF-8 character (byte-level) or one per byte (raw bytes).
        for (std::size_t i = 0; i < word.size();) {
            // Capped at what is left of the word, so a character cut short at its end is not read
            // past it.
            const std::size_t len = raw_bytes ? 1 : std::min(unicode::len_utf8(word[i]), word.size() - i);
            const int index = static_cast<int>(symbols.size());
            symbols.push_back(Symbol{word.data() + i, len, index - 1, -1});
            if (index > 0) symbols[index - 1].next = index;
            i += len;
        }
        for (int i = 1; i < static_cast<int>(symbols.size()); ++i) try_add(i - 1, i);

        while (!queue.empty()) {
            // A copy, because pop() destroys the top entry and its text is still needed below.
            const Bigram top = queue.top();
            queue.pop();
            Symbol & left = symbols[top.left];
            Symbol & right = symbols[top.right];
            // Stale: one side was merged since, or the pair no longer spells what was queued.
            if (left.n == 0 || right.n == 0 || left.n + right.n != top.size) continue;
            const std::string_view queued(top.text);
            if (std::string_view(left.text, left.n) != queued.substr(0, left.n) ||
                std::string_view(right.text, right.n) != queued.substr(left.n))
                continue;
            // Neighbours lie side by side in the word, so adding the lengths is the whole merge.
            // Take "abc" with "a b" at rank 0, "ab c" at 1 and "b c" at 2: symbol 0 absorbs 1,
            // then the new pair (0, 2) merges into "abc", and the queued (1, 2) is dropped because
            // both its sides have length 0.
            left.n += right.n;
            right.n = 0;
            left.next = right.next;
            // The back link has to skip the absorbed symbol, or a later merge on the right would
            // pair with an empty one.
            if (left.next >= 0) symbols[left.next].prev = top.left;
            // Only the pairs on either side of the grown symbol are new; the others are queued
            // already.
            try_add(left.prev, top.left);
            try_add(top.left, left.next);
        }

        // Merges go into the left symbol, so symbol 0 is never absorbed and heads the list. An
        // empty word starts at -1 and gives no ids.
        for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[i].next) {
            const std::string unit(view(i));
            if (const auto it = piece_to_id.find(unit); it != piece_to_id.end()) {
                out.push_back(it->second);
                continue;
            }
            // A merge list may produce text that is no piece, so the unit is then looked up
            // character by character. With raw bytes each merged unit is a piece by construction,
            // so only a single byte can get here.
            for (std::size_t j = 0; j < unit.size();) {
                const std::size_t len = raw_bytes ? 1 : std::min(unicode::len_utf8(unit[j]), unit.size() - j);
                const std::string part = unit.substr(j, len);
                const auto it = piece_to_id.find(part);
                if (it == piece_to_id.end()) {
                    if (raw_bytes)
                        log_msg(HARKWELL_LOG_ERROR, "tokenizer.encode: byte 0x%02X not in vocab",
                                static_cast<unsigned>(static_cast<uint8_t>(part[0])));
                    else
                        log_msg(HARKWELL_LOG_ERROR, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                                part.c_str());
                    // `out` keeps the ids found so far, so a caller must go by the status and not
                    // by its contents.
                    return HARKWELL_ERR_GGUF_LOAD;
                }
                out.push_back(it->second);
                j += len;
            }
        }
    }
    return HARKWELL_OK;
}

}  // namespace harkwell

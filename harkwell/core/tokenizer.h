#pragma once
// Token ids to text and, where the vocabulary allows it, text to token ids. Three kinds of vocabulary:
// byte-level BPE with merges ("gpt2"), raw-bytes BPE whose merge order is the token id ("char" and the
// legacy Whisper vocabulary), and a scored vocabulary ("unigram", "bpe") that can only be decoded.
// Each family fills one while its model loads; afterwards the const members may run on many threads.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "harkwell.h"

struct gguf_context;

namespace harkwell {

enum class TokenizerKind : int { scored = 0, byte_level = 1, raw_bytes = 2 };

class Tokenizer {
public:
    struct DecodeOnlySpecials {
        int32_t unk_id = -1;
        int32_t bos_id = -1;
        int32_t eos_id = -1;
        int32_t blank_id = -1;
    };

    // Fills every field from the "tokenizer.ggml." keys: 0; 1 null handle; 2 a model other than "gpt2",
    // "char", "unigram", "bpe"; 4 a key that is missing or of the wrong type, or a merge without a space.
    // A failed load leaves the tokenizer partly filled.
    harkwell_status load(const gguf_context * gguf);
    // Installs a raw-bytes vocabulary that only decodes and encodes with gpt2 words: 0, or 1 (and no
    // change) for an empty list.
    harkwell_status load_decode_only_raw_bytes(std::vector<std::string> pieces, const DecodeOnlySpecials & specials);

    // The piece of `id`, or an empty string for an id outside the vocabulary.
    const std::string & token(int id) const;
    bool is_control(int id) const;  // token type 3
    // Control (3) and unused (5) tokens: marks of the model's own, never text for people.
    bool is_special(int id) const;
    // The vocabulary id of `piece` (lowest on repeats), else its special id, else -1.
    int find(const std::string & piece) const;
    void add_special_piece(const std::string & piece, int id);
    bool has_encoder() const;

    // Never fails: ids outside the vocabulary are skipped.
    std::string decode(const int * ids, int n) const;
    // decode without the special tokens.
    std::string decode_text(const int * ids, int n) const;
    // `out` is emptied, then filled: 0; 1 unsupported pretokenizer for a raw-bytes vocabulary; 2 a scored
    // vocabulary; 4 no vocabulary or merges, or a unit missing from the vocabulary (ids before it stay).
    // Malformed UTF-8 throws std::invalid_argument.
    harkwell_status encode(const std::string & text, std::vector<int> & out) const;

    std::string model;
    std::string pre;
    TokenizerKind kind = TokenizerKind::scored;
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::unordered_map<std::string, int> piece_to_id;
    std::unordered_map<std::string, int> special_pieces;
    std::unordered_map<std::string, int> merge_ranks;  // "left\x1Fright" -> position in the merge list
    int32_t unk_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;

private:
    void rebuild_piece_index();
    harkwell_status encode_words(const std::vector<std::string> & words, bool raw_bytes, std::vector<int> & out) const;
};

}  // namespace harkwell

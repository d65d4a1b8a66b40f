#pragma once
// The text layer under the tokenizer: UTF-8 coding, a category class per code point, the byte-level
// alphabet of GPT-2 style vocabularies and the pretokenizers that cut a text into words before BPE.
// Everything here may be called from any number of threads; the tables are built once on first use.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace harkwell::unicode {

// Category classes. A code point has exactly one of the first eight; whitespace adds the ninth.
enum CptFlag : uint16_t {
    undefined = 0x0001,    // Cn
    number = 0x0002,       // N
    letter = 0x0004,       // L
    separator = 0x0008,    // Z
    accent_mark = 0x0010,  // M
    punctuation = 0x0020,  // P
    symbol = 0x0040,       // S
    control = 0x0080,      // Cc, Cf, Cs, Co
    whitespace = 0x0100,   // White_Space
};

// 1..4 from the lead byte's high nibble; a stray continuation byte counts as 1.
std::size_t len_utf8(char lead);

// Throws std::invalid_argument above U+10FFFF. Surrogates are encoded like any other value.
std::string cpt_to_utf8(uint32_t cpt);

// Decodes the code point at `offset` and advances past it. Throws std::invalid_argument on a cut or
// malformed sequence; overlong forms and surrogates pass.
uint32_t cpt_from_utf8(const std::string & utf8, std::size_t & offset);
std::vector<uint32_t> cpts_from_utf8(const std::string & utf8);

// 0 for 0x110000 and above.
uint16_t flags_from_cpt(uint32_t cpt);

// The byte-level alphabet: byte value -> its printable character (UTF-8).
const std::string & byte_to_unicode(uint8_t byte);
// The byte whose character `utf8` is, or -1 (empty, undecodable, more than one code point, not mapped).
int unicode_to_byte(const std::string & utf8);

// Words of the text, each mapped through the byte-level alphabet. Empty text gives no words; a word is
// never empty. Malformed UTF-8 throws std::invalid_argument before any word is produced.
std::vector<std::string> pretokenize_qwen2(const std::string & text);
std::vector<std::string> pretokenize_granite(const std::string & text);
std::vector<std::string> pretokenize_gpt2(const std::string & text);
// The gpt2 words as plain UTF-8.
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text);

// The splitters themselves: the end offset (in code points) of every word.
std::vector<std::size_t> qwen2_split_offsets(const std::vector<uint32_t> & cpts);
std::vector<std::size_t> granite_split_offsets(const std::vector<uint32_t> & cpts);
std::vector<std::size_t> gpt2_split_offsets(const std::vector<uint32_t> & cpts);

// text without the leading and trailing bytes of `ws` (by default the ASCII white space of isspace).
std::string trim_ascii(const std::string & text, const char * ws = " \t\n\v\f\r");

}  // namespace harkwell::unicode

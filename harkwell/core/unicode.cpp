/*
 * Text is decoded to code points, classified by table, cut into words by one of three rule sets,
 * and encoded again, either as plain UTF-8 or through the byte-level alphabet. The pretokenize
 * functions share cut(), which decodes once and hands the code points to a splitter; splitters
 * return only end offsets, so the last end equals the input length and no code point is dropped or
 * repeated. The splitters try their rules in a fixed order and take the first that matches. The
 * lookup tables are function-local statics, built on first use and read-only afterwards, which is
 * what makes concurrent calls possible.
 */
#include "core/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/harkwell_unicode_data.h"

namespace harkwell::unicode {
namespace {

constexpr uint32_t kCr = 0x0D;
constexpr uint32_t kLf = 0x0A;
constexpr uint32_t kSpace = 0x20;
constexpr uint32_t kApostrophe = 0x27;
constexpr uint32_t kMaxCpt = 0x10FFFF;

const std::unordered_set<uint32_t> & whitespace_cpts() {
    // The White_Space property (25 code points).
    static const std::unordered_set<uint32_t> set = {
        0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
        0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
    };
    return set;
}

// Code point classes as sorted range starts: an entry's flags hold until the next entry's start.
// The dense array answers for everything below U+10000, and the ranges are searched only above
// that.
struct FlagsTable {
    std::vector<std::pair<uint32_t, uint16_t>> ranges;
    std::vector<uint16_t> bmp;  // dense U+0000..U+FFFF: the common case is one array read

    FlagsTable() : bmp(0x10000, 0) {
        ranges.reserve(kCptFlagRangeCount);
        for (const CptFlagRange & r : cpt_flag_ranges) ranges.emplace_back(r.start, r.flags);
        // The last entry has no successor, so the loop stops before it and its start serves only
        // as the end of the entry before.
        for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
            const uint32_t end = std::min<uint32_t>(ranges[i + 1].first, 0x10000);
            for (uint32_t c = ranges[i].first; c < end; ++c) bmp[c] = ranges[i].second;
        }
        // White space is added as an extra bit on top of the category. Without it a tab or line
        // feed would carry only its category, pass as neutral and be swallowed by punctuation
        // runs.
        for (uint32_t c : whitespace_cpts())
            if (c < 0x10000) bmp[c] |= whitespace;
    }
};

const FlagsTable & flags_table() {
    static const FlagsTable table;
    return table;
}

// The two directions of the byte-level alphabet. Visible Latin-1 bytes stand for themselves; the
// other 68 take U+0100 to U+0143 in byte order, so no two bytes share a character and `back` is an
// exact inverse. Byte 0x0A becomes U+010A and the space, 0x20, becomes U+0120.
struct ByteMap {
    std::array<std::string, 256> text;
    std::unordered_map<uint32_t, uint8_t> back;

    ByteMap() {
        uint32_t next_free = 0x100;
        for (int b = 0; b < 256; ++b) {
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            const uint32_t cpt = printable ? static_cast<uint32_t>(b) : next_free++;
            text[b] = cpt_to_utf8(cpt);
            back.emplace(cpt, static_cast<uint8_t>(b));
        }
    }
};

const ByteMap & byte_map() {
    static const ByteMap map;
    return map;
}

[[noreturn]] void malformed(const char * what) {
    throw std::invalid_argument(std::string("harkwell::unicode: malformed UTF-8 ") + what);
}

// Folds ASCII only, so no other letter can become part of a contraction by case folding.
uint32_t lower_ascii(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }

// Bounds-tolerant view of the code points for the splitters. flags() and the tests built on it
// give 0 or false past the end, so rules may look one place ahead and runs stop by themselves;
// at() does not check its index. It keeps a reference, so the vector must outlive it.
class Cursor {
public:
    explicit Cursor(const std::vector<uint32_t> & cpts) : cpts_(cpts) {}
    std::size_t size() const { return cpts_.size(); }
    bool has(std::size_t i) const { return i < cpts_.size(); }
    uint32_t at(std::size_t i) const { return cpts_[i]; }
    uint16_t flags(std::size_t i) const { return has(i) ? flags_from_cpt(cpts_[i]) : 0; }
    bool is(std::size_t i, uint16_t flag) const { return (flags(i) & flag) != 0; }
    bool is_newline(std::size_t i) const { return has(i) && (cpts_[i] == kCr || cpts_[i] == kLf); }
    // Neither letter, number nor whitespace; values beyond U+10FFFF are not neutral.
    bool is_neutral(std::size_t i) const {
        return has(i) && cpts_[i] <= kMaxCpt && (flags(i) & (letter | number | whitespace)) == 0;
    }
    std::size_t run_of(std::size_t i, uint16_t flag) const {
        while (is(i, flag)) ++i;
        return i;
    }
    std::size_t neutral_run(std::size_t i) const {
        while (is_neutral(i)) ++i;
        return i;
    }

private:
    const std::vector<uint32_t> & cpts_;
};

// Length of a contraction at `pos` (2 or 3), or 0. `fold` lowers A..Z first.
std::size_t contraction_at(const Cursor & c, std::size_t pos, bool fold) {
    // `pos` must be inside the text. Only U+0027 counts as an apostrophe, and the length returned
    // includes it.
    if (c.at(pos) != kApostrophe || !c.has(pos + 1)) return 0;
    const auto get = [&](std::size_t i) { return fold ? lower_ascii(c.at(i)) : c.at(i); };
    const uint32_t c1 = get(pos + 1);
    // The one-letter endings are tested first and do not look at what follows, so "'dog" gives 2
    // and is cut as "'d" and "og".
    if (c1 == 's' || c1 == 't' || c1 == 'm' || c1 == 'd') return 2;
    if (!c.has(pos + 2)) return 0;
    const uint32_t c2 = get(pos + 2);
    if ((c1 == 'r' && c2 == 'e') || (c1 == 'v' && c2 == 'e') || (c1 == 'l' && c2 == 'l')) return 3;
    return 0;
}

// The qwen2 rules; granite takes up to three digits per word and leaves line breaks after punctuation
// to the whitespace rule.
std::vector<std::size_t> split_qwen2_like(const std::vector<uint32_t> & cpts, bool granite) {
    const Cursor c(cpts);
    std::vector<std::size_t> ends;
    std::size_t pos = 0;
    const std::size_t n = c.size();
    while (pos < n) {
        const uint32_t cpt = c.at(pos);
        // In each round `end == pos` means that no rule has matched yet, so the order of the
        // blocks is their priority. Contractions come first because the letter rule also accepts a
        // leading apostrophe: "'there" becomes "'t" and "here" instead of one word.
        std::size_t end = pos + contraction_at(c, pos, true);
        // A letter run may take one code point in front of it, whatever it is except a letter,
        // digit or line break: " world" and "(abc" are each one word. The scan starts at pos + 1
        // because the code point at pos belongs to the word in either case.
        if (end == pos && cpt != kCr && cpt != kLf && !c.is(pos, number) &&
            (c.is(pos, letter) || c.is(pos + 1, letter))) {
            end = c.run_of(pos + 1, letter);
        }
        // Without `granite` every digit is a word of its own; with it "12345" becomes "123" and
        // "45".
        if (end == pos && c.is(pos, number)) {
            end = pos + 1;
            if (granite)
                while (end < n && end < pos + 3 && c.is(end, number)) ++end;
        }
        // A run of neutral code points with at most one plain space before it. For " ...", two
        // line feeds and "x", the qwen2 rules put both line feeds in the first word, while granite
        // ends it after the dots.
        if (end == pos && ((cpt == kSpace && c.is_neutral(pos + 1)) || c.is_neutral(pos))) {
            end = c.neutral_run(cpt == kSpace ? pos + 1 : pos);
            if (!granite)
                while (c.is_newline(end)) ++end;
        }
        if (end == pos && c.is(pos, whitespace)) {
            // White space is cut after its last line break. Two spaces, a line feed, two spaces
            // and "x" give the first three code points as one word, then a single space, then "
            // x".
            std::size_t after_newline = 0;
            std::size_t run = pos;
            while (c.is(run, whitespace)) {
                if (c.is_newline(run)) after_newline = run + 1;
                ++run;
            }
            if (after_newline != 0) end = after_newline;
            else if (run - pos >= 2 && run < n) end = run - 1;  // the last one leads the next word
            else end = run;
        }
        // Reached only by values above U+10FFFF, which have no flags at all. Taking one code point
        // keeps words non-empty and the loop moving.
        if (end == pos) end = pos + 1;
        ends.push_back(end);
        pos = end;
    }
    return ends;
}

// `split` must return increasing ends that finish at the number of code points. Words are rebuilt
// from code points, not copied from `text`, so an overlong sequence that passed decoding comes out
// in its shortest form.
std::vector<std::string> cut(const std::string & text, bool through_byte_map,
                             std::vector<std::size_t> (*split)(const std::vector<uint32_t> &)) {
    std::vector<std::string> words;
    if (text.empty()) return words;
    const std::vector<uint32_t> cpts = cpts_from_utf8(text);
    const std::vector<std::size_t> ends = split(cpts);
    words.reserve(ends.size());
    const ByteMap & map = byte_map();
    std::size_t start = 0;
    for (std::size_t end : ends) {
        std::string word;
        for (std::size_t i = start; i < end; ++i) {
            const std::string utf8 = cpt_to_utf8(cpts[i]);
            if (!through_byte_map) {
                word += utf8;
                continue;
            }
            // The alphabet works on bytes, not code points: U+00E9 is the bytes C3 A9 and so
            // yields two mapped characters.
            for (char ch : utf8) word += map.text[static_cast<uint8_t>(ch)];
        }
        words.push_back(std::move(word));
        start = end;
    }
    return words;
}

}  // namespace

// Indexed by the high nibble: lead byte 0xE2 gives index 14 and length 3. Continuation bytes have
// nibbles 8 to 11 and land on the entries that are 1.
std::size_t len_utf8(char lead) {
    static constexpr std::size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lengths[static_cast<uint8_t>(lead) >> 4];
}

std::string cpt_to_utf8(uint32_t cpt) {
    std::string out;
    if (cpt < 0x80) {
        out.push_back(static_cast<char>(cpt));
    } else if (cpt < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cpt >> 6)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cpt >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else if (cpt <= kMaxCpt) {
        out.push_back(static_cast<char>(0xF0 | (cpt >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cpt >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cpt & 0x3F)));
    } else {
        throw std::invalid_argument("harkwell::unicode: codepoint out of range");
    }
    return out;
}

// The lead byte's high bits give the number of continuation bytes and its low bits the top of the
// value; each continuation byte adds six more. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9. `offset`
// moves only on success, so after a throw it still marks the bad sequence. The four-byte form can
// yield values up to 0x1FFFFF, which cpt_to_utf8 refuses.
uint32_t cpt_from_utf8(const std::string & utf8, std::size_t & offset) {
    if (offset >= utf8.size()) malformed("lead byte");
    const auto byte = [&](std::size_t i) { return static_cast<uint8_t>(utf8[i]); };
    const uint8_t lead = byte(offset);
    std::size_t extra = 0;
    uint32_t cpt = 0;
    const char * what = nullptr;
    if (lead < 0x80) {
        ++offset;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, cpt = lead & 0x1F, what = "(2-byte)";
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, cpt = lead & 0x0F, what = "(3-byte)";
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, cpt = lead & 0x07, what = "(4-byte)";
    } else {
        malformed("lead byte");
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        if (offset + i >= utf8.size() || (byte(offset + i) & 0xC0) != 0x80) malformed(what);
        cpt = (cpt << 6) | (byte(offset + i) & 0x3F);
    }
    offset += extra + 1;
    return cpt;
}

std::vector<uint32_t> cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> out;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // does not grow while decoding.
    out.reserve(utf8.size());
    std::size_t offset = 0;
    while (offset < utf8.size()) out.push_back(cpt_from_utf8(utf8, offset));
    return out;
}

uint16_t flags_from_cpt(uint32_t cpt) {
    const FlagsTable & table = flags_table();
    if (cpt < 0x10000) return table.bmp[cpt];
    if (cpt > kMaxCpt) return 0;
    // upper_bound finds the first range that starts after `cpt`; the one before it is the range
    // that contains it.
    const auto it = std::upper_bound(table.ranges.begin(), table.ranges.end(), cpt,
                                     [](uint32_t v, const std::pair<uint32_t, uint16_t> & r) { return v < r.first; });
    uint16_t flags = std::prev(it)->second;
    if (whitespace_cpts().contains(cpt)) flags |= whitespace;
    return flags;
}

const std::string & byte_to_unicode(uint8_t byte) { return byte_map().text[byte]; }

int unicode_to_byte(const std::string & utf8) {
    if (utf8.empty()) return -1;
    uint32_t cpt = 0;
    std::size_t offset = 0;
    try {
        cpt = cpt_from_utf8(utf8, offset);
    } catch (const std::invalid_argument &) {
        return -1;
    }
    // Leftover bytes mean more than one character, which cannot stand for a single byte.
    if (offset != utf8.size()) return -1;
    const auto & back = byte_map().back;
    const auto it = back.find(cpt);
    return it == back.end() ? -1 : it->second;
}

std::vector<std::size_t> qwen2_split_offsets(const std::vector<uint32_t> & cpts) {
    return split_qwen2_like(cpts, false);
}

std::vector<std::size_t> granite_split_offsets(const std::vector<uint32_t> & cpts) {
    return split_qwen2_like(cpts, true);
}

// The gpt2 rules differ from the qwen2 ones in that contractions must be lower case, only a plain
// space may lead a word, and digit runs have no length limit: " 2024" is one word.
std::vector<std::size_t> gpt2_split_offsets(const std::vector<uint32_t> & cpts) {
    const Cursor c(cpts);
    std::vector<std::size_t> ends;
    std::size_t pos = 0;
    const std::size_t n = c.size();
    while (pos < n) {
        const uint32_t cpt = c.at(pos);
        std::size_t end = pos + contraction_at(c, pos, false);
        // `head` is where the word's class is decided. After a trailing space it lies past the
        // end, hence the has() test below, and the white space rule takes over.
        const std::size_t head = cpt == kSpace ? pos + 1 : pos;
        if (end == pos && c.has(head)) {
            if (c.is(head, letter)) end = c.run_of(head, letter);
            else if (c.is(head, number)) end = c.run_of(head, number);
            else if (c.is_neutral(head)) end = c.neutral_run(head);
        }
        if (end == pos && c.is(pos, whitespace)) {
            // A run that reaches the end is one word; otherwise each of its code points but the last
            // is a word, and the last leads what follows.
            const std::size_t run = c.run_of(pos, whitespace);
            end = run == n ? run : pos + 1;
        }
        if (end == pos) end = pos + 1;
        ends.push_back(end);
        pos = end;
    }
    return ends;
}

std::vector<std::string> pretokenize_qwen2(const std::string & text) { return cut(text, true, qwen2_split_offsets); }
std::vector<std::string> pretokenize_granite(const std::string & text) {
    return cut(text, true, granite_split_offsets);
}
std::vector<std::string> pretokenize_gpt2(const std::string & text) { return cut(text, true, gpt2_split_offsets); }
std::vector<std::string> pretokenize_gpt2_raw_bytes(const std::string & text) {
    return cut(text, false, gpt2_split_offsets);
}

std::string trim_ascii(const std::string & text, const char * ws) {
    const size_t b = text.find_first_not_of(ws);
    // Once a byte outside `ws` is known to exist, the backward search must find one too, so the
    // length below cannot wrap.
    if (b == std::string::npos) return {};
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

}  // namespace harkwell::unicode

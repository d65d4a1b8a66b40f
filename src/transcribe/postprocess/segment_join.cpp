/*
 * Joins segment texts either unchanged or trimmed, deciding at each junction whether one space
 * goes in. White space that the raw segments had there is enough for a space; otherwise the
 * characters on both sides decide by their scripts. The punctuation engine uses the same character
 * test when it puts its words back together.
 */
#include "transcribe/postprocess/segment_join.h"

#include <unicode/uchar.h>

#include "text/utf8.h"

namespace quorvel::transcribe {
namespace {

// Both ends of a range are inclusive, and the digits and marks inside a range count as unspaced
// too. Hangul syllables are in none of them, so Korean is treated as written with spaces.
bool in_unspaced_script(char32_t c) {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr Range ranges[] = {
        {0x0E00, 0x0EFF},   {0x1000, 0x109F},   {0x1780, 0x17FF}, {0x3040, 0x30FF}, {0x31F0, 0x31FF},
        {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA9E0, 0xA9FF}, {0xAA60, 0xAA7F}, {0xF900, 0xFAFF},
        {0xFF66, 0xFF9F},   {0x1B000, 0x1B16F}, {0x20000, 0x323AF},
    };
    for (const auto & r : ranges)
        if (c >= r.lo && c <= r.hi) return true;
    return false;
}

bool is_opener(char32_t c) {
    switch (c) {
    case U'"': case U'\'': case 0x2018: case 0x201C: case 0x00AB: case 0x2039: case U'(': case U'[': case U'{':
        return true;
    default:
        return false;
    }
}

}  // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const auto uc = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(uc, UCHAR_ALPHABETIC)) return true;
    // Digits do not have the Alphabetic property, so the number categories are tested separately.
    const auto t = u_charType(uc);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_space_delimited_character(char32_t c) { return is_alphanumeric(c) && !in_unspaced_script(c); }

std::string join_transcribed_segments(const std::vector<std::string> & segments, bool plain) {
    std::string result;
    if (plain) {
        for (const auto & s : segments) result += s;
        return result;
    }
    // Carries white space from the end of one segment, or from a blank segment, to the next
    // junction. An empty segment leaves it as it was.
    bool pending_space = false;
    for (const auto & raw : segments) {
        const auto trimmed = text::trim(raw);
        if (trimmed.empty()) {
            if (!raw.empty()) pending_space = true;
            continue;
        }
        if (!result.empty()) {
            // Left: the last alphanumeric character of the result.
            bool left = false;
            // Steps back over punctuation: in "Hello," + "world" the comma is passed and "o"
            // decides, so a space goes in.
            for (std::size_t end = result.size(); end > 0;) {
                const char32_t c = text::prev_code_point(result, end);
                if (is_alphanumeric(c)) {
                    left = is_space_delimited_character(c);
                    break;
                }
            }
            // Right: the first character after any opening quotes or brackets.
            bool right = false;
            // Unlike on the left, only openers are skipped. Other leading punctuation makes
            // `right` false, so a segment starting with a comma is attached directly unless there
            // was white space.
            for (std::size_t i = 0; i < trimmed.size();) {
                const char32_t c = text::next_code_point(trimmed, i);
                if (is_opener(c)) continue;
                right = is_space_delimited_character(c);
                break;
            }
            std::size_t first = 0;
            const bool raw_starts_blank = text::is_white_space(text::next_code_point(raw, first));
            if (pending_space || raw_starts_blank || (left && right)) result += ' ';
        }
        result.append(trimmed);
        std::size_t last = raw.size();
        pending_space = text::is_white_space(text::prev_code_point(raw, last));
    }
    return result;
}

}  // namespace quorvel::transcribe

/*
 * Closes up Latin letters that stand apart, in two independent left-to-right scans. The first
 * gathers single letters in a buffer and writes them out as one word; the second copies the text
 * and leaves out chosen spaces.
 */
#include "transcribe/postprocess/letter_merger.h"

namespace quorvel::transcribe {
namespace {
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
}  // namespace

// Works on bytes: letters and the space are ASCII, and no UTF-8 continuation byte equals either.
std::string merge_single_letters(std::string_view text) {
    std::string result;
    std::string buffer;
    // The spaces after buffered letters were consumed, so one is put back unless the next
    // character is itself a space: "U S B port" gives "USB port".
    auto flush_before = [&](char next) {
        if (buffer.empty()) return;
        result += buffer;
        buffer.clear();
        if (next != ' ') result += ' ';
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!is_letter(c)) {
            flush_before(c);
            result += c;
            continue;
        }
        const bool single = i + 1 == text.size() || text[i + 1] == ' ';
        if (!single) {
            flush_before(c);
            result += c;
            continue;
        }
        const bool has_space_after = i + 1 < text.size();
        if (has_space_after) ++i;  // the space is consumed with the letter
        // The last letter of a longer word also tests as single, since only the character after it
        // was looked at. It goes straight to the result, with its space restored.
        if (result.empty() || result.back() == ' ' || !buffer.empty()) {
            buffer += c;
        } else {
            result += c;
            if (has_space_after) result += ' ';
        }
    }
    result += buffer;
    return result;
}

std::string merge_spaced_uppercase_letters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The tests read the input, not the output, so "U S B" loses both spaces, while "US B"
        // keeps its space because "S" is not alone.
        if (text[i] == ' ' && i >= 1 && is_upper(text[i - 1]) && (i == 1 || !is_letter(text[i - 2])) && i + 1 < n &&
            is_upper(text[i + 1]) && (i + 2 == n || !is_letter(text[i + 2])))
            continue;
        out += text[i];
    }
    return out;
}

}  // namespace quorvel::transcribe

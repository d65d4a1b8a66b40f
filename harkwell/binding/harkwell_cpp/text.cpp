/*
 * Copies text across the C boundary in both directions. Incoming bytes pass through a UTF-8 scan
 * that keeps valid sequences and puts U+FFFD in place of broken ones, and a null pointer is turned
 * into an empty string before that scan. Outgoing text is copied unchanged, or refused with the
 * position of its first zero byte.
 */
#include "harkwell_cpp/text.h"

#include <cstdint>

namespace harkwell_cpp::text {

std::string from_c(const char * text) { return text == nullptr ? std::string() : utf8_lossy(text); }

std::string utf8_lossy(std::string_view in) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<uint8_t>(in[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte, which rules out overlong forms and surrogates.
        std::size_t len = 0;
        uint8_t lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) len = 3, hi = 0x9F;
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        // One replacement per maximal valid prefix of a broken sequence.
        std::size_t k = 1;
        if (len != 0) {
            for (; k < len && i + k < in.size(); ++k) {
                const auto cc = static_cast<uint8_t>(in[i + k]);
                // Just the second byte has a narrowed range: E0 80 fails because lo is A0, while
                // later bytes take 80 to BF.
                const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (cc < l || cc > h) break;
            }
        }
        if (len != 0 && k == len) out.append(in.substr(i, len));
        else out += kReplacement;
        // k is at least 1, so a bad lead byte still moves the scan on. For E2 82 41, k stops at 2:
        // one replacement, then 41 is read as ASCII.
        i += k;
    }
    return out;
}

error::Result<std::string> to_c(std::string_view text) {
    if (const auto pos = text.find('\0'); pos != std::string_view::npos)
        return std::unexpected(error::Error(error::Kind::InteriorNul,
                                            "nul byte found in provided data at position: " + std::to_string(pos)));
    return std::string(text);
}

}  // namespace harkwell_cpp::text

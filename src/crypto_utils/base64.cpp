/*
 * Encodes bytes as Base64 text and decodes such text strictly. Both directions work through a
 * 24-bit group that holds three bytes or four 6-bit characters, and both rest on kAlphabet: the
 * encoder indexes it, the decoder uses the reverse table built from it.
 */
#include "crypto_utils/base64.h"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace quorvel::crypto_utils {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverts kAlphabet: 'A' gives 0, '/' gives 63, and a byte outside it gives -1. "=" is also -1, so
// the decoder must deal with padding before it looks a character up.
constexpr std::array<std::int8_t, 256> make_table() {
    std::array<std::int8_t, 256> t{};
    for (auto & v : t) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46, giving "TWFu". The unsigned char
        // casts keep bytes above 127 from sign-extending over their neighbours.
        const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // A single byte fills one character and two bits of the next, the rest being zero: "M" gives
    // "TQ==".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes need three characters, the last with two zero bits: "Ma" gives "TWE=".
        const std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                                (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    // Empty text passes and decodes to nothing. The check also keeps text[i + 3] below within
    // bounds.
    if (text.size() % 4 != 0) return std::unexpected(fmt::format("Invalid input length: {}", text.size()));
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=' && last && j >= 2) {
                // "=" may only close the final group, and nothing but "=" may follow it.
                if (j == 2 && text[i + 3] != '=') return std::unexpected(fmt::format("Invalid byte {}, offset {}.", int('='), i + j));
                ++pad;
                // Zeros take the place of the padded character so that the real bits keep their
                // position. "TWE=" becomes 0x4D6100 and is accepted; "TWF=" becomes 0x4D6140,
                // whose leftover bits get it refused at offset 2.
                v <<= 6;
                continue;
            }
            const auto d = kTable[static_cast<unsigned char>(c)];
            if (d < 0 || pad > 0)
                return std::unexpected(fmt::format("Invalid byte {}, offset {}.", int(static_cast<unsigned char>(c)), i + j));
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Bits the padding leaves over must be zero, or two texts would decode to the same bytes.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
            return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.", int(static_cast<unsigned char>(text[i + 3 - pad])),
                                               i + 3 - pad));
        // A group yields 3 - pad bytes, so "TWE=" gives two and "TQ==" one.
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace quorvel::crypto_utils

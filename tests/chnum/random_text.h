#pragma once
// Random dictation-like text for the randomised test and the soak driver: numerals, the markers the
// rules look for, ASCII letters, digits and marks, spaces, other Chinese, and the odd malformed byte.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace chnum_test {

inline constexpr std::string_view kPieces[] = {
    "〇", "零", "一", "二", "两", "三", "四", "五", "六", "七", "八", "九", "幺", "十", "百", "千", "万", "亿",
    "点", "分", "之", "年", "月", "日", "号", "时", "半", "秒", "钟", "整", "负", "几", "滴", "块", "度", "米",
    "公里", "小时", "分钟", "个", "元", "周", "星期", "礼拜", "下午", "今天", "晚上", "百分之", "千分之",
    "分之", "万亿", "A", "b", "Z", "0", "5", "9", ".", "-", "_", "*", "%", " ", "，", "。", "\n", "的",
    "我", "是", "天气", "😀", "\u3000"};

inline constexpr std::string_view kBadBytes[] = {"\x80", "\xE4\xB8", "\xFF", "\xC0\x80", "\xED\xA0\x80"};

// `numerals` false leaves out every piece with a Chinese numeral character in it.
inline std::string random_text(std::mt19937_64 & rng, std::size_t max_pieces, bool numerals, bool bad_bytes) {
    static constexpr std::string_view kNumeralChars[] = {"〇", "零", "一", "二", "两", "三", "四", "五", "六", "七",
                                                         "八", "九", "幺", "十", "百", "千", "万", "亿"};
    const auto has_numeral = [](std::string_view piece) {
        for (auto c : kNumeralChars)
            if (piece.find(c) != std::string_view::npos) return true;
        return false;
    };
    std::string text;
    const std::size_t n = rng() % (max_pieces + 1);
    for (std::size_t k = 0; k < n; ++k) {
        if (bad_bytes && rng() % 64 == 0) {
            text += kBadBytes[rng() % std::size(kBadBytes)];
            continue;
        }
        if (numerals && rng() % 4 == 0) {
            // Numerals come in runs, as in speech (the first 18 pieces are the numeral characters).
            for (std::size_t r = 2 + rng() % 7; r > 0; --r) text += kPieces[rng() % 18];
            continue;
        }
        const auto piece = kPieces[rng() % std::size(kPieces)];
        if (!numerals && has_numeral(piece)) continue;
        text += piece;
    }
    return text;
}

// Whether `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
inline bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        std::uint32_t min = 0;
        if (b < 0x80) { ++i; continue; }
        if ((b & 0xE0) == 0xC0) { len = 2; cp = b & 0x1F; min = 0x80; }
        else if ((b & 0xF0) == 0xE0) { len = 3; cp = b & 0x0F; min = 0x800; }
        else if ((b & 0xF8) == 0xF0) { len = 4; cp = b & 0x07; min = 0x10000; }
        else return false;
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace chnum_test

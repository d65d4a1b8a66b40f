/*
 * Loads a small file whole and lets its content through only when the bytes form valid UTF-8. The
 * reader turns away a directory, opens the file, drains it into a string and hands that to the
 * validator; the first step that fails returns a message in place of the content. Nothing is
 * shared between calls.
 */
#include "transcribe/frontend/text_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace quorvel::transcribe {

bool is_valid_utf8(std::string_view text) {
    const auto * s = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) { ++i; continue; }
        std::size_t len = 0;
        char32_t cp = 0;
        if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
        else return false;
        // Checked before the continuation bytes are read: E2 96 at the end of the text has len 3
        // but two bytes left, so it is rejected here.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            // Six bits per continuation byte: E2 96 81 goes 0x2, 0x96, 0x2581.
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return false;
        i += len;
    }
    return true;
}

std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path & path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) return std::unexpected(std::string("是一个目录 (Is a directory)"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("{} (os error {})", std::strerror(errno), errno));
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets failbit on ss, not badbit on in, so it passes and yields an empty string.
    if (in.bad()) return std::unexpected(std::string("读取中断"));
    std::string text = std::move(ss).str();
    if (!is_valid_utf8(text)) return std::unexpected(std::string("文件内容不是有效的 UTF-8"));
    return text;
}

std::string quoted(const std::filesystem::path & path) { return fmt::format("\"{}\"", path.string()); }

}  // namespace quorvel::transcribe

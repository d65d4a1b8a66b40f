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
        std::size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
        else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
        else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
        std::size_t k = 1;
        for (; k < len && i + k < in.size(); ++k) {
            const auto cc = static_cast<uint8_t>(in[i + k]);
            if ((cc & 0xC0) != 0x80) break;
            cp = (cp << 6) | (cc & 0x3F);
        }
        const bool valid = k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // One replacement per maximal broken prefix, as the usual lossy decoders do.
            out += kReplacement;
            i += k == 0 ? 1 : k;
        }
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

#pragma once
// Reading JSON from outside files with a cap on nesting. The JSON library parses without recursion,
// but copying, converting, dumping and comparing a document recurse once per level: a file of a few
// hundred thousand "[" would overflow the stack there. Every reader of a file the user or a peer can
// write parses through `parse_json_limited`, so no deeper document ever exists in memory.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::text {

// Deep enough for any file of ours (the deepest holds objects three levels down), shallow enough
// for every recursive walk to stay far from the stack's end.
inline constexpr std::size_t kMaxJsonDepth = 128;

struct JsonDepthError {
    std::size_t line = 1;    // 1-based
    std::size_t column = 1;  // 1-based, in bytes
};

// Where `text` first opens an array or object deeper than `max_depth` levels, or none. Brackets
// inside strings do not count. Text that is not JSON at all is left to the parser to refuse.
inline std::optional<JsonDepthError> find_json_depth_error(std::string_view text,
                                                           std::size_t max_depth = kMaxJsonDepth) {
    std::size_t depth = 0, line = 1, line_start = 0;
    bool in_string = false, escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"': in_string = true; break;
        case '[':
        case '{':
            if (++depth > max_depth) return JsonDepthError{line, i - line_start + 1};
            break;
        case ']':
        case '}':
            if (depth > 0) --depth;
            break;
        case '\n':
            ++line;
            line_start = i + 1;
            break;
        default: break;
        }
    }
    return std::nullopt;
}

inline std::string json_depth_message(const JsonDepthError & e, std::size_t max_depth = kMaxJsonDepth) {
    return "nesting deeper than " + std::to_string(max_depth) + " levels at line " + std::to_string(e.line) +
           ", column " + std::to_string(e.column);
}

// Json::parse with the depth cap first; a syntax error or a deeper document gives its message.
template <class Json>
std::expected<Json, std::string> parse_json_limited(std::string_view text,
                                                    typename Json::parser_callback_t callback = nullptr,
                                                    std::size_t max_depth = kMaxJsonDepth) {
    if (auto deep = find_json_depth_error(text, max_depth)) return std::unexpected(json_depth_message(*deep, max_depth));
    try {
        return Json::parse(text.begin(), text.end(), callback, true, false);
    } catch (const nlohmann::json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The depth cap, then one SAX pass over `text` (nothing but whitespace may follow the value). The
// handler's parse_error must throw the exception it is given; the message is then the one a DOM
// parse of the same text throws.
template <class Sax>
std::expected<void, std::string> sax_parse_limited(std::string_view text, Sax & sax, std::size_t max_depth = kMaxJsonDepth) {
    if (auto deep = find_json_depth_error(text, max_depth)) return std::unexpected(json_depth_message(*deep, max_depth));
    try {
        nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
    } catch (const nlohmann::json::exception & e) {
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

}  // namespace quorvel::text

#include "logging/peer_text.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "text/utf8.h"

namespace quorvel::logging {

namespace {

constexpr std::string_view kMask = "***";

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_alnum(c) || c == '_' || c == '-'; }
// The characters of a base64/base64url/JWT-style credential.
bool is_credential_char(char c) { return is_name_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '='; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.size() >= suffix.size() && s.ends_with(suffix); }

enum class NameKind { None, Secret, Code };

// What a field name (lowered) says about its value.
NameKind name_kind(std::string_view name) {
    // Our errors' message keys ("error_key": "error.file.not_found") name a text, not a secret.
    if (ends_with(name, "error_key") || ends_with(name, "errorkey")) return NameKind::None;
    constexpr std::array secret_suffixes{std::string_view("key"), std::string_view("token"), std::string_view("secret"),
                                         std::string_view("password"), std::string_view("passwd"),
                                         std::string_view("authorization"), std::string_view("credential"),
                                         std::string_view("credentials")};
    for (auto s : secret_suffixes)
        if (ends_with(name, s)) return NameKind::Secret;
    // One-time codes; "code" is also the envelope's business code, so only its text values count.
    if (ends_with(name, "code") || name == "otp") return NameKind::Code;
    return NameKind::None;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
}

// The closing quote of the JSON string that opens at `open`, or npos when it does not end.
std::size_t closing_quote(std::string_view s, std::size_t open) {
    for (std::size_t i = open + 1; i < s.size(); ++i) {
        if (s[i] == '\\') ++i;
        else if (s[i] == '"') return i;
    }
    return std::string_view::npos;
}

// If a field value starts at `name_end` (after the name, its closing quote, blanks and a ':' or
// '='), masks it into `out` and returns where the text goes on; otherwise returns `name_end`.
std::size_t mask_field_value(std::string_view s, std::size_t name_end, NameKind kind, std::string & out) {
    std::size_t i = name_end;
    const bool quoted_name = i < s.size() && s[i] == '"';
    if (quoted_name) ++i;
    i = skip_blanks(s, i);
    if (i >= s.size() || (s[i] != ':' && s[i] != '=')) return name_end;
    const char sep = s[i];
    i = skip_blanks(s, i + 1);
    if (i >= s.size()) return name_end;
    if (s[i] == '"') {
        out.append(s.substr(name_end, i - name_end));
        out += '"';
        out += kMask;
        const auto close = closing_quote(s, i);
        if (close == std::string_view::npos) return s.size();
        out += '"';
        return close + 1;
    }
    // A bare value: a business code ("code": 1105) stays; a form or query value (code=123456) goes.
    if (kind == NameKind::Code && sep != '=') return name_end;
    auto stop = [&](char c) {
        if (sep == '=') return c == '&' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ',' || c == ';';
        // "Authorization: Bearer x" as a header line: the rest of the line.
        return c == '\r' || c == '\n' || c == '"' || c == ',' || c == ';' || c == '}' || c == ']' || c == '&';
    };
    std::size_t end = i;
    while (end < s.size() && !stop(s[end])) ++end;
    if (end == i) return name_end;
    out.append(s.substr(name_end, i - name_end));
    out += kMask;
    return end;
}

std::string mask_patterns(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        const bool at_word = i == 0 || !is_name_char(s[i - 1]);
        if (!at_word || !is_name_char(s[i])) {
            out += s[i++];
            continue;
        }
        std::size_t end = i;
        while (end < s.size() && is_name_char(s[end])) ++end;
        const std::string_view word = s.substr(i, end - i);
        // "Bearer <credential>", "Basic <credential>"
        if (iequals(word, "bearer") || iequals(word, "basic")) {
            const std::size_t t = skip_blanks(s, end);
            std::size_t t_end = t;
            while (t_end < s.size() && is_credential_char(s[t_end])) ++t_end;
            if (t > end && t_end > t) {
                out.append(s.substr(i, t - i));
                out += kMask;
                i = t_end;
                continue;
            }
        }
        // "sk-…" API keys and JSON Web Tokens ("eyJ…", a base64url JSON header), whatever holds them
        if ((word.size() >= 11 && word.starts_with("sk-")) || (word.size() >= 16 && word.starts_with("eyJ"))) {
            std::size_t k_end = end;
            while (k_end < s.size() && is_credential_char(s[k_end])) ++k_end;
            out.append(word.substr(0, 3));
            out += kMask;
            i = k_end;
            continue;
        }
        std::string lowered(word);
        for (auto & c : lowered) c = lower(c);
        if (const auto kind = name_kind(lowered); kind != NameKind::None) {
            out.append(word);
            i = mask_field_value(s, end, kind, out);
            continue;
        }
        out.append(word);
        i = end;
    }
    return out;
}

// Longest known secret, so a window cut from a long text still holds every secret that starts
// inside the part that is kept.
std::size_t longest(std::initializer_list<std::string_view> known) {
    std::size_t n = 0;
    for (auto k : known) n = std::max(n, k.size());
    return n;
}

void append_escaped(std::string & out, std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t start = i;
        const char32_t c = text::next_code_point(s, i);
        const std::string_view raw = s.substr(start, i - start);
        if (c == text::kReplacementCharacter && raw != "\xEF\xBF\xBD") {
            for (unsigned char b : raw) out += fmt::format("\\x{{{:x}}}", b);
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // C0, DEL, C1 and the Unicode line/paragraph separators all end or bend a line somewhere;
            // the bidirectional controls make a line read in another order than it was written.
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C || c == 0x200E ||
                c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069))
                out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
            else
                out.append(raw);
        }
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits of a "\uXXXX" at s[i] (the backslash), or -1.
int escaped_unit(std::string_view s, std::size_t i) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
        const int h = hex_value(s[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// A peer that echoes a secret inside JSON may escape any of its characters ("\/", "\u0073"): the
// masks look at the text with those escapes read. Escapes that would change the JSON's structure
// or make a control character (quote, backslash, below U+0020) stay as they are.
std::string unescape_json(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i++];
            continue;
        }
        if (s[i + 1] == '/') {
            out += '/';
            i += 2;
            continue;
        }
        if (const int unit = escaped_unit(s, i); unit >= 0) {
            char32_t c = static_cast<char32_t>(unit);
            std::size_t len = 6;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                const int low = escaped_unit(s, i + 6);
                c = low >= 0xDC00 && low <= 0xDFFF ? 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00) : 0;
                len = 12;
            }
            if (c >= 0x20 && c != '"' && c != '\\' && !(c >= 0xD800 && c <= 0xDFFF)) {
                text::append_utf8(out, c);
                i += len;
                continue;
            }
        }
        // Any other escape, the backslash included, is kept whole, so "\\/" stays a backslash and a slash.
        out.append(s.substr(i, 2));
        i += 2;
    }
    return out;
}

}  // namespace

std::string mask_secrets(std::string_view text, std::initializer_list<std::string_view> known) {
    std::string s = unescape_json(text);
    for (auto k : known) {
        if (k.size() < 4) continue;
        std::string replaced;
        std::size_t from = 0;
        for (auto at = s.find(k); at != std::string::npos; at = s.find(k, from)) {
            replaced.append(s, from, at - from);
            replaced += kMask;
            from = at + k.size();
        }
        if (from == 0) continue;
        replaced.append(s, from);
        s = std::move(replaced);
    }
    return mask_patterns(s);
}

std::string peer_text(std::string_view text, std::initializer_list<std::string_view> known, std::size_t max_bytes) {
    // Only the start of a long text is looked at; the margin keeps a secret that begins inside the
    // kept part whole, so it is masked rather than cut into a visible prefix.
    const std::size_t window = max_bytes + std::max<std::size_t>(longest(known), 256) + 256;
    std::string masked = mask_secrets(text.substr(0, std::min(text.size(), window)), known);
    bool cut = text.size() > window;
    if (masked.size() > max_bytes) {
        std::size_t n = max_bytes;
        // Back to the start of a UTF-8 sequence (at most three continuation bytes).
        for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(masked[n]) & 0xC0) == 0x80; ++k) --n;
        masked.resize(n);
        cut = true;
    }
    std::string out;
    out.reserve(masked.size() + 32);
    append_escaped(out, masked);
    if (cut) out += fmt::format("…(共 {} 字节)", text.size());
    return out;
}

}  // namespace quorvel::logging

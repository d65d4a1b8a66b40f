#pragma once
// A credential (an API key) held so that it cannot reach a log line, an error text or the page by
// accident: fmt and streams print the mask, and the raw text comes out only through `reveal()`,
// called where the key goes on the wire, into the cipher, or into a log line's list of texts to mask.
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quorvel::crypto_utils {

// How a set secret shows, in log lines and on the page in place of the key. A page that sends it
// back means "the key I was shown", so it is never stored or sent as a key itself.
inline constexpr std::string_view kSecretMask = "••••••••";

class Secret {
public:
    Secret() = default;
    explicit Secret(std::string raw) : raw_(std::move(raw)) {}

    bool empty() const { return raw_.empty(); }
    // The mask, or "" when nothing is set: whether a key is set is no secret.
    std::string_view masked() const { return raw_.empty() ? std::string_view() : kSecretMask; }
    // The mask as the page sends it back, not a key.
    bool is_mask() const { return raw_ == kSecretMask; }
    const std::string & reveal() const { return raw_; }

    bool operator==(const Secret &) const = default;

private:
    std::string raw_;
};

inline std::ostream & operator<<(std::ostream & os, const Secret & s) { return os << s.masked(); }

}  // namespace quorvel::crypto_utils

template <> struct fmt::formatter<quorvel::crypto_utils::Secret> : fmt::formatter<std::string_view> {
    template <class FormatContext> auto format(const quorvel::crypto_utils::Secret & s, FormatContext & ctx) const {
        return fmt::formatter<std::string_view>::format(s.masked(), ctx);
    }
};

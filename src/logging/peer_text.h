#pragma once
// How a text that came from outside (a peer's body, an error text quoting it, a server's message)
// reaches the log: secrets masked, cut to a short prefix, and every character that could end or
// forge a record escaped. A peer can echo our request back, so its body may hold the API key, the
// bearer token or the one-time code we sent; it may also hold line breaks that would start a
// record looking like one of ours, or megabytes that would fill the log.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace quorvel::logging {

// Bytes of a peer text kept in a log line.
inline constexpr std::size_t kPeerTextBytes = 512;

// `text` with secrets replaced by "***": each of `known` (the key, token or code this request sent;
// ones shorter than 4 bytes are left alone, they would mask half the text), the credential after
// "Bearer"/"Basic", "sk-…" keys, JSON Web Tokens ("eyJ…"), and the values of fields whose names
// say they hold a secret ("api_key", "token", "password", "authorization", "secret", a quoted or
// form "code", …). JSON escapes of ordinary characters ("\/", "\u0041") are read first, so a
// secret echoed in escaped form is masked as well.
std::string mask_secrets(std::string_view text, std::initializer_list<std::string_view> known = {});

// The log form of a peer text: masked as above, at most `max_bytes` of it (cut on a character
// boundary, with "…(共 N 字节)" after a cut), control characters, line and paragraph separators,
// bidirectional controls and malformed bytes written as escapes ("\n", "\u{1b}", "\x{ff}").
std::string peer_text(std::string_view text, std::initializer_list<std::string_view> known = {},
                      std::size_t max_bytes = kPeerTextBytes);

}  // namespace quorvel::logging

#pragma once
// Joining the texts of recognised segments, with a space only where the scripts on both sides are
// written with spaces between words.
#include <string>
#include <vector>

namespace quorvel::transcribe {

// Alphanumeric (ASCII, or Alphabetic / numeric category above U+0080) and not in a script written
// without spaces (Chinese, Japanese kana, Thai, Lao, Khmer, Myanmar).
bool is_space_delimited_character(char32_t c);
// ASCII letters and digits, or Alphabetic / Nd / Nl / No above U+0080.
bool is_alphanumeric(char32_t c);

// `plain`: concatenate unchanged. Otherwise trim each text and insert single spaces by the
// spacing rules; the result never starts or ends with an added space.
std::string join_transcribed_segments(const std::vector<std::string> & segments, bool plain);

}  // namespace quorvel::transcribe

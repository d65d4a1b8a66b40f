#pragma once
// Joining Latin letters that a recogniser returned one by one ("U S B" → "USB").
#include <string>
#include <string_view>

namespace quorvel::transcribe {

// For the Paraformer engines: runs of single letters that start the text or follow a space become
// one word.
std::string merge_single_letters(std::string_view text);
// For the other engines: a space between two lone upper-case letters is dropped.
std::string merge_spaced_uppercase_letters(std::string_view text);

}  // namespace quorvel::transcribe

#pragma once
// Removes Chinese hesitation sounds (嗯, 呃, an opening 啊) and doubled filler phrases (那个那个 …),
// tidying the marks and spaces the removal leaves behind.
#include <string>
#include <string_view>

namespace quorvel::transcribe {

// `at_start`: the text begins a transcript (an opening 啊 and a lone 嗯 are treated specially).
std::string filter_filler_words(std::string_view text, bool at_start);

}  // namespace quorvel::transcribe

#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace chnum {

struct NormalizerConfig {
    // Words the blacklist protector keeps as written (when the builder enables it).
    std::vector<std::string> blacklist;
    // Shortest run of digits read one by one (二零二四) that DigitSequenceRule converts.
    std::size_t min_digit_sequence_len = 3;
    // Whether 两 counts as the digit 2 in a digit sequence / in a mixed letter-digit code.
    bool allow_liang_in_digit_sequence = false;
    bool allow_liang_in_mixed_code = false;
};

}  // namespace chnum

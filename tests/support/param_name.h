#pragma once
// A parameterised case's name from a text it takes (a key name, an accelerator): what the test
// filter and CTest show, stable from run to run. The table's index keeps texts that differ only in
// punctuation or spacing apart; the letters and digits make it readable.
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::test {

inline std::string param_name(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index);
    bool gap = true;
    for (const unsigned char c : text) {
        if (std::isalnum(c)) {
            if (gap) name += '_';
            name += static_cast<char>(c);
            gap = false;
        } else {
            gap = true;
        }
    }
    return name;
}

}  // namespace quorvel::test

#include <chnum/protector/blacklist.h>

namespace chnum {

void BlacklistProtector::find_protected_ranges(const ProtectorContext & context,
                                               std::vector<ProtectedRange> & ranges) const {
    for (const auto & word : words_) {
        // An empty word would match everywhere without advancing; it protects nothing.
        if (word.empty()) continue;
        std::size_t from = 0;
        while (true) {
            const std::size_t at = context.text.find(word, from);
            if (at == std::string_view::npos) break;
            ranges.push_back({id(), at, at + word.size()});
            from = at + word.size();
        }
    }
}

}  // namespace chnum

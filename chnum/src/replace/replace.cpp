/*
 * Builds the output text from the candidates accepted for it, in one forward pass, or by editing a
 * copy from the back when a candidate has an empty span and so inserts text.
 */
#include <chnum/replace.h>

#include <algorithm>
#include <vector>

namespace chnum {

std::string apply_replacements(std::string_view text, std::span<const Candidate> accepted) {
    const bool has_insertion = std::any_of(accepted.begin(), accepted.end(),
                                           [](const Candidate & c) { return c.start == c.end; });
    if (has_insertion) {
        // Back to front, so earlier offsets stay valid while later spans are rewritten.
        std::vector<const Candidate *> order;
        order.reserve(accepted.size());
        for (const auto & c : accepted) order.push_back(&c);
        std::stable_sort(order.begin(), order.end(),
                         [](const Candidate * a, const Candidate * b) { return a->start > b->start; });
        std::string out(text);
        for (const Candidate * c : order) out.replace(c->start, c->end - c->start, c->replacement);
        return out;
    }

    std::size_t size = text.size();
    // Adding before subtracting keeps the running size from dipping below zero: 12 bytes with a
    // 9-byte span replaced by 3 gives 12 + 3 - 9 = 6.
    for (const auto & c : accepted) size = size + c.replacement.size() - (c.end - c.start);
    std::string out;
    out.reserve(size);
    std::size_t cursor = 0;
    // Needs spans sorted by start and disjoint, or c.start - cursor would wrap around.
    for (const auto & c : accepted) {
        out.append(text.substr(cursor, c.start - cursor));
        out.append(c.replacement);
        cursor = c.end;
    }
    out.append(text.substr(cursor));
    return out;
}

}  // namespace chnum

#pragma once
// The compiled replacement dictionary: a byte trie over the rule texts searched leftmost-longest,
// non-overlapping, exact (no case folding or normalisation). Immutable once built; safe to apply
// from several threads at once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "replace_dict/dict_model.h"

namespace quorvel::replace_dict {

class ReplaceDictMatcher {
public:
    // Rule texts as written (rules whose text trims to nothing are skipped).
    static std::expected<ReplaceDictMatcher, std::string> standard(const ReplaceDictConfig & config);
    // Also matches the simplified form of every rule written in traditional characters.
    static std::expected<ReplaceDictMatcher, std::string> traditional_compatible(const ReplaceDictConfig & config);

    struct Applied {
        std::string text;
        std::size_t count = 0;
    };
    // One pass; inserted replacements are never searched again.
    Applied apply(std::string_view text) const;

private:
    static std::expected<ReplaceDictMatcher, std::string> build(std::vector<Rule> rules);

    // Flat trie: node i's children are edges_[first, first + count), sorted by byte.
    struct Node {
        std::uint32_t first = 0;
        std::uint32_t count = 0;
        std::int32_t pattern = -1;
        std::uint32_t dense = UINT32_MAX;  // row of dense_ for nodes with many children
    };
    struct Edge {
        std::uint8_t byte;
        std::uint32_t next;
    };
    std::uint32_t child(std::uint32_t node, std::uint8_t byte) const;

    std::vector<std::string> replacements_;
    std::vector<Node> nodes_;  // nodes_[0] is the root; empty when there is no pattern
    std::vector<Edge> edges_;
    std::vector<std::array<std::uint32_t, 256>> dense_;
    std::array<std::uint32_t, 256> root_next_{};  // dense first step: most positions stop here
};

// Removes the full-width commas that a replacement which inserted a line break left next to it,
// and logs the pass.
ReplaceDictMatcher::Applied finalize_text_replacements(std::string_view input, std::string replaced, std::size_t count);

}  // namespace quorvel::replace_dict

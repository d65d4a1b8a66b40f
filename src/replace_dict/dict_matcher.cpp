/*
 * Turns dictionary rules into a byte trie and rewrites text with it in one left-to-right pass. The
 * two factories choose the rules and hand them to build, which grows a trie with child lists per
 * node, then flattens it into the arrays that apply reads through root_next_ and child. Node 0 is
 * the root, and as no edge leads back to it, 0 also stands for a missing child. A separate step,
 * finalize_text_replacements, takes the source, the rewritten text and the count, tidies commas
 * beside line breaks and logs the result.
 */
#include "replace_dict/dict_matcher.h"

#include <algorithm>
#include <unordered_set>

#include "chinese_conversion/chinese_conversion.h"
#include "logging/log.h"
#include "text/utf8.h"

namespace quorvel::replace_dict {

// Trimming decides just whether a rule is kept; the key goes in untrimmed, so " ab" matches with
// its leading space. Skipping blank keys also keeps an empty pattern off the root, whose pattern
// apply does not test.
std::expected<ReplaceDictMatcher, std::string> ReplaceDictMatcher::standard(const ReplaceDictConfig & config) {
    std::vector<Rule> rules;
    rules.reserve(config.size());
    for (const auto & r : config.rules())
        if (!text::trim(r.first).empty()) rules.push_back(r);
    return build(std::move(rules));
}

std::expected<ReplaceDictMatcher, std::string> ReplaceDictMatcher::traditional_compatible(const ReplaceDictConfig & config) {
    std::vector<Rule> rules;
    std::unordered_set<std::string> present;
    for (const auto & r : config.rules()) {
        if (text::trim(r.first).empty()) continue;
        rules.push_back(r);
        present.insert(r.first);
    }
    // The bound is taken before the loop appends, so the added simplified forms are not converted
    // in turn.
    const std::size_t own = rules.size();
    for (std::size_t i = 0; i < own; ++i) {
        auto converted = chinese_conversion::convert_or_original(rules[i].first,
                                                                 chinese_conversion::Direction::TraditionalToSimplified, "繁转简");
        // `present` holds the config's keys and the forms added so far: the first rule to claim a
        // simplified form wins, and a form that is already a rule keeps that rule's replacement.
        if (converted.empty() || converted == rules[i].first || present.contains(converted)) continue;
        present.insert(converted);
        rules.emplace_back(std::move(converted), rules[i].second);
    }
    return build(std::move(rules));
}

std::expected<ReplaceDictMatcher, std::string> ReplaceDictMatcher::build(std::vector<Rule> rules) {
    ReplaceDictMatcher m;
    if (rules.empty()) return m;
    // Build with per-node child lists, then flatten into contiguous arrays for the search.
    struct BuildNode {
        std::vector<std::pair<std::uint8_t, std::uint32_t>> children;  // sorted by byte
        std::int32_t pattern = -1;
    };
    std::vector<BuildNode> nodes(1);
    for (std::size_t p = 0; p < rules.size(); ++p) {
        std::uint32_t node = 0;
        for (unsigned char b : rules[p].first) {
            auto & kids = nodes[node].children;
            auto it = std::lower_bound(kids.begin(), kids.end(), b, [](const auto & e, std::uint8_t v) { return e.first < v; });
            if (it != kids.end() && it->first == b) {
                node = it->second;
                continue;
            }
            if (nodes.size() >= UINT32_MAX) return std::unexpected("构建替换词典匹配器失败: too many states");
            const auto next = static_cast<std::uint32_t>(nodes.size());
            // kids refers into nodes, so this insert must come before emplace_back, which may
            // reallocate the vector and leave the reference dangling.
            kids.insert(it, {b, next});
            nodes.emplace_back();
            node = next;
        }
        if (nodes[node].pattern < 0) nodes[node].pattern = static_cast<std::int32_t>(p);
    }

    // Busy nodes (common first characters of CJK rules) get a direct row instead of a search.
    constexpr std::size_t kDenseFrom = 6;
    // Node numbers carry over unchanged. Rules "ab" and "ac" give nodes 0 root, 1 a, 2 ab, 3 ac
    // and edges a→1, b→2, c→3, so node 1 has first 1 and count 2.
    m.nodes_.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        auto & out = m.nodes_[i];
        out.pattern = nodes[i].pattern;
        out.first = static_cast<std::uint32_t>(m.edges_.size());
        out.count = static_cast<std::uint32_t>(nodes[i].children.size());
        for (const auto & [b, next] : nodes[i].children) m.edges_.push_back({b, next});
        if (nodes[i].children.size() >= kDenseFrom) {
            out.dense = static_cast<std::uint32_t>(m.dense_.size());
            auto & row = m.dense_.emplace_back();
            row.fill(0);
            for (const auto & [b, next] : nodes[i].children) row[b] = next;
        }
    }
    for (const auto & [b, next] : nodes[0].children) m.root_next_[b] = next;
    m.replacements_.reserve(rules.size());
    // Pattern numbers are rule positions, so replacements_ must keep the order of rules.
    for (auto & r : rules) m.replacements_.push_back(std::move(r.second));
    return m;
}

[[gnu::always_inline]] inline std::uint32_t ReplaceDictMatcher::child(std::uint32_t node, std::uint8_t byte) const {
    const auto & n = nodes_[node];
    if (n.dense != UINT32_MAX) return dense_[n.dense][byte];
    const Edge * e = edges_.data() + n.first;
    for (std::uint32_t k = 0; k < n.count; ++k)  // few children: a scan beats a search
        if (e[k].byte == byte) return e[k].next;
    return 0;
}

// With "ab" → "X" and "abcd" → "Y", the text "abce" walks a, ab, abc and fails at e; best still
// holds "ab" with best_end 2, so the search resumes at c and the result is "Xce" with count 1.
ReplaceDictMatcher::Applied ReplaceDictMatcher::apply(std::string_view text) const {
    Applied out;
    if (nodes_.empty()) {
        out.text = std::string(text);
        return out;
    }
    out.text.reserve(text.size());
    const auto * bytes = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t n = text.size();
    std::size_t copy_from = 0;
    std::size_t i = 0;
    while (i < n) {
        std::uint32_t node = root_next_[bytes[i]];
        if (node == 0) {
            ++i;
            continue;
        }
        // Earliest start wins; at that start the longest pattern wins.
        std::int32_t best = -1;
        std::size_t best_end = 0;
        std::size_t j = i + 1;
        for (;;) {
            if (nodes_[node].pattern >= 0) {
                best = nodes_[node].pattern;
                best_end = j;
            }
            // Tested after the pattern check, so a match ending on the last byte is still
            // recorded.
            if (j >= n) break;
            node = child(node, bytes[j]);
            if (node == 0) break;
            ++j;
        }
        if (best < 0) {
            ++i;
            continue;
        }
        out.text.append(text.substr(copy_from, i - copy_from));
        out.text.append(replacements_[static_cast<std::size_t>(best)]);
        ++out.count;
        copy_from = i = best_end;
    }
    out.text.append(text.substr(copy_from));
    return out;
}

namespace {

const logging::Logger finalize_log{"quorvel_lib::replace_dict"};

// Resumes after the inserted text, so a match formed by joining it to what stands before is left
// for the caller's next round. from must not be empty, or find would succeed at each position and
// the loop would not end.
bool replace_all(std::string & s, std::string_view from, std::string_view to) {
    bool changed = false;
    std::size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        pos += to.size();
        changed = true;
    }
    return changed;
}

}  // namespace

ReplaceDictMatcher::Applied finalize_text_replacements(std::string_view input, std::string replaced, std::size_t count) {
    const auto lf_in = std::count(input.begin(), input.end(), '\n');
    const auto lf_out = std::count(replaced.begin(), replaced.end(), '\n');
    std::string final_text = replaced;
    // The cleanup runs when the text gained line feeds overall, and then covers each line break in
    // it, including those already in the input.
    if (lf_out > lf_in) {
        static constexpr std::string_view comma = "\xEF\xBC\x8C";  // U+FF0C
        const std::string comma_crlf = std::string(comma) + "\r\n";
        const std::string crlf_comma = "\r\n" + std::string(comma);
        const std::string comma_lf = std::string(comma) + "\n";
        const std::string lf_comma = "\n" + std::string(comma);
        // One round may uncover another comma: "a，，\nb" becomes "a，\nb", then "a\nb", and a third
        // round finds nothing. Each change drops a comma, so the loop ends.
        for (bool changed = true; changed;) {
            changed = false;
            changed |= replace_all(final_text, comma_crlf, "\r\n");
            changed |= replace_all(final_text, crlf_comma, "\r\n");
            changed |= replace_all(final_text, comma_lf, "\n");
            changed |= replace_all(final_text, lf_comma, "\n");
        }
    }
    if (count > 0) {
        finalize_log.info("[替换词典] 替换了 {} 处", count);
        finalize_log.debug("[替换词典] 原文: {}", input);
        finalize_log.debug("[替换词典] 结果: {}", replaced);
    }
    if (final_text != replaced) finalize_log.debug("[替换词典] 已清理换行邻接逗号: {} -> {}", replaced, final_text);
    return {std::move(final_text), count};
}

}  // namespace quorvel::replace_dict

/*
 * Runs the conversion and assembles the object that does it. The builder collects rules and
 * protectors, and build sorts the rules and hands everything over. normalize then takes one token
 * list through protectors, rules, fragment filter, resolver and rebuild, writing to no member on
 * the way.
 */
#include <chnum/normalizer.h>

#include <chnum/guard.h>
#include <chnum/protector/blacklist.h>
#include <chnum/replace.h>
#include <chnum/resolver.h>
#include <chnum/rule/rules.h>

#include <algorithm>

namespace chnum {

std::string ChineseNumberNormalizer::normalize(std::string_view text) const {
    const std::vector<Token> tokens = tokenize(text);

    std::vector<ProtectedRange> ranges;
    const ProtectorContext pctx{text, tokens, config_};
    for (const auto & p : protectors_) p->find_protected_ranges(pctx, ranges);

    std::vector<Candidate> candidates;
    // Built after the protectors have finished, since it holds a span over ranges and a later
    // push_back could move that storage.
    const RuleContext rctx{text, tokens, ranges, config_, parser_};
    for (const auto & r : rules_) r->find(rctx, candidates);
    if (candidates.empty()) return std::string(text);

    const auto fragments = find_numeric_fragments(tokens);
    // Must come before the resolver: a high-priority candidate that cuts a fragment could
    // otherwise win and shut out a lower-priority one covering it whole.
    remove_fragment_cutters(candidates, fragments);
    const auto accepted = resolve_overlaps(std::move(candidates), ranges);
    return apply_replacements(text, accepted);
}

ChineseNumberNormalizerBuilder & ChineseNumberNormalizerBuilder::with_config(NormalizerConfig config) {
    // The blacklist words are read in build, so this may be called before or after
    // enable_blacklist.
    config_ = std::move(config);
    return *this;
}

ChineseNumberNormalizerBuilder & ChineseNumberNormalizerBuilder::add_rule(std::unique_ptr<NormalizeRule> rule) {
    // The pointer must not be null: normalize calls through it without a check.
    rules_.push_back(std::move(rule));
    return *this;
}

ChineseNumberNormalizerBuilder & ChineseNumberNormalizerBuilder::add_protector(
    std::unique_ptr<Protector> protector) {
    protectors_.push_back(std::move(protector));
    return *this;
}

ChineseNumberNormalizerBuilder & ChineseNumberNormalizerBuilder::enable_blacklist(bool enabled) {
    enable_blacklist_ = enabled;
    return *this;
}

ChineseNumberNormalizerBuilder & ChineseNumberNormalizerBuilder::with_default_core_rules() {
    enable_blacklist_ = true;
    // Already in priority order; equal priorities (percent, permille) keep this order.
    add_rule(std::make_unique<MixedCodeRule>());
    add_rule(std::make_unique<PercentRule>());
    add_rule(std::make_unique<PermilleRule>());
    add_rule(std::make_unique<FractionRule>());
    add_rule(std::make_unique<DateRule>());
    add_rule(std::make_unique<IpRule>());
    add_rule(std::make_unique<DecimalRule>());
    add_rule(std::make_unique<TimeRule>());
    add_rule(std::make_unique<DigitSequenceRule>());
    add_rule(std::make_unique<MeasureRule>());
    add_rule(std::make_unique<AbbrNumberRule>());
    add_rule(std::make_unique<FullNumberRule>());
    return *this;
}

ChineseNumberNormalizer ChineseNumberNormalizerBuilder::build() {
    ChineseNumberNormalizer n;
    n.config_ = config_;
    n.rules_ = std::move(rules_);
    // Rule order is also proposal order, which the resolver uses to break full ties, so rules of
    // equal priority must stay in the order they were added.
    std::stable_sort(n.rules_.begin(), n.rules_.end(),
                     [](const auto & a, const auto & b) { return a->priority() > b->priority(); });
    n.protectors_ = std::move(protectors_);
    if (enable_blacklist_)
        n.protectors_.insert(n.protectors_.begin(), std::make_unique<BlacklistProtector>(config_.blacklist));
    // config_ and enable_blacklist_ stay set, so a second build with nothing added has no rules
    // but still gets the blacklist if enabled.
    rules_.clear();
    protectors_.clear();
    return n;
}

}  // namespace chnum

#pragma once
// The normaliser: rules propose replacements, protectors fence off spans, and `normalize` keeps the
// proposals that respect numeric fragments and protected spans, picks a non-overlapping set by
// priority and length, and rebuilds the text.

#include <chnum/config.h>
#include <chnum/parser.h>
#include <chnum/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chnum {

class ChineseNumberNormalizer {
  public:
    ChineseNumberNormalizer(ChineseNumberNormalizer &&) noexcept = default;
    ChineseNumberNormalizer & operator=(ChineseNumberNormalizer &&) noexcept = default;

    // Pure and thread-safe: the same text always gives the same result; never fails.
    std::string normalize(std::string_view text) const;

    const NormalizerConfig & config() const { return config_; }
    std::span<const std::unique_ptr<NormalizeRule>> rules() const { return rules_; }
    std::span<const std::unique_ptr<Protector>> protectors() const { return protectors_; }

  private:
    friend class ChineseNumberNormalizerBuilder;
    ChineseNumberNormalizer() = default;

    NormalizerConfig config_;
    std::vector<std::unique_ptr<Protector>> protectors_;
    std::vector<std::unique_ptr<NormalizeRule>> rules_;  // by priority, descending
    ChineseNumberParser parser_;
};

class ChineseNumberNormalizerBuilder {
  public:
    ChineseNumberNormalizerBuilder & with_config(NormalizerConfig config);
    ChineseNumberNormalizerBuilder & add_rule(std::unique_ptr<NormalizeRule> rule);
    ChineseNumberNormalizerBuilder & add_protector(std::unique_ptr<Protector> protector);
    ChineseNumberNormalizerBuilder & enable_blacklist(bool enabled = true);
    // Enables the blacklist and appends the twelve core rules.
    ChineseNumberNormalizerBuilder & with_default_core_rules();

    // Rules sorted by priority (stable); a blacklist protector over a copy of the configured words
    // goes first when enabled, even with no words. Moves the rules and protectors out of the builder.
    ChineseNumberNormalizer build();

  private:
    NormalizerConfig config_;
    std::vector<std::unique_ptr<Protector>> protectors_;
    std::vector<std::unique_ptr<NormalizeRule>> rules_;
    bool enable_blacklist_ = false;
};

}  // namespace chnum

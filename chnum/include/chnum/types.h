#pragma once
// The records and interfaces shared by the normaliser, its rules and its protectors.

#include <chnum/config.h>
#include <chnum/token.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace chnum {

class ChineseNumberParser;

// One proposed replacement: `replacement` in place of the byte span [start, end) of the text.
struct Candidate {
    std::string replacement;
    std::string_view rule_id;  // static text
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint16_t priority = 0;
};

// A byte span [start, end) that no candidate may touch.
struct ProtectedRange {
    std::string_view protector_id;  // static text
    std::size_t start = 0;
    std::size_t end = 0;
};

struct ProtectorContext {
    std::string_view text;
    std::span<const Token> tokens;
    const NormalizerConfig & config;
};

struct RuleContext {
    std::string_view text;
    std::span<const Token> tokens;
    std::span<const ProtectedRange> protected_ranges;
    const NormalizerConfig & config;
    const ChineseNumberParser & parser;
};

// A stateless reader of one kind of numeral. `find` scans the whole text and appends every reading
// it sees, overlapping ones included; the normaliser decides which are applied.
class NormalizeRule {
  public:
    virtual ~NormalizeRule() = default;
    virtual std::string_view id() const = 0;
    virtual std::uint16_t priority() const = 0;  // higher wins
    virtual void find(const RuleContext & context, std::vector<Candidate> & candidates) const = 0;
};

// Marks byte spans that must stay as written.
class Protector {
  public:
    virtual ~Protector() = default;
    virtual std::string_view id() const = 0;
    virtual void find_protected_ranges(const ProtectorContext & context,
                                       std::vector<ProtectedRange> & ranges) const = 0;
};

}  // namespace chnum

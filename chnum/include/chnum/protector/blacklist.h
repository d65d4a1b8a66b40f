#pragma once

#include <chnum/types.h>

#include <string>
#include <vector>

namespace chnum {

// Protects every occurrence of each word (left to right, not overlapping within one word).
// An empty word protects nothing.
class BlacklistProtector final : public Protector {
  public:
    explicit BlacklistProtector(std::vector<std::string> words) : words_(std::move(words)) {}
    std::string_view id() const override { return "blacklist"; }
    void find_protected_ranges(const ProtectorContext & context,
                               std::vector<ProtectedRange> & ranges) const override;
    const std::vector<std::string> & words() const { return words_; }

  private:
    std::vector<std::string> words_;
};

}  // namespace chnum

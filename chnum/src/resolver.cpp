#include <chnum/resolver.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <utility>

namespace chnum {

namespace {

constexpr std::size_t kRangeScanLimit = 8;       // above this, protected ranges are binary-searched
constexpr std::size_t kCandidateScanLimit = 16;  // above this, accepted spans go into an ordered set

bool overlaps(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
    return a_start < b_end && b_start < a_end;
}

void drop_protected(std::vector<Candidate> & candidates, std::span<const ProtectedRange> ranges) {
    if (ranges.empty()) return;
    if (ranges.size() <= kRangeScanLimit) {
        std::erase_if(candidates, [&](const Candidate & c) {
            return std::any_of(ranges.begin(), ranges.end(), [&](const ProtectedRange & r) {
                return overlaps(r.start, r.end, c.start, c.end);
            });
        });
        return;
    }
    // Sorted by start with the running maximum of the ends: among the ranges that start before the
    // candidate ends, one overlaps exactly when the largest end passes the candidate's start.
    std::vector<std::pair<std::size_t, std::size_t>> sorted;
    sorted.reserve(ranges.size());
    for (const auto & r : ranges) sorted.emplace_back(r.start, r.end);
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t k = 1; k < sorted.size(); ++k)
        sorted[k].second = std::max(sorted[k].second, sorted[k - 1].second);
    std::erase_if(candidates, [&](const Candidate & c) {
        auto it = std::lower_bound(sorted.begin(), sorted.end(), c.end,
                                   [](const auto & r, std::size_t end) { return r.first < end; });
        if (it == sorted.begin()) return false;
        return std::prev(it)->second > c.start;
    });
}

}  // namespace

std::vector<Candidate> resolve_overlaps(std::vector<Candidate> candidates,
                                        std::span<const ProtectedRange> protected_ranges) {
    drop_protected(candidates, protected_ranges);

    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate & a, const Candidate & b) {
        if (a.priority != b.priority) return a.priority > b.priority;
        const std::size_t la = a.end - a.start;
        const std::size_t lb = b.end - b.start;
        if (la != lb) return la > lb;
        return a.start < b.start;
    });

    std::vector<Candidate> accepted;
    const bool all_non_empty = std::all_of(candidates.begin(), candidates.end(),
                                           [](const Candidate & c) { return c.start < c.end; });
    if (candidates.size() > kCandidateScanLimit && all_non_empty) {
        // Accepted spans are disjoint and non-empty, so ordered by start they are ordered by end as
        // well: only the neighbours around the candidate's start can overlap it.
        std::set<std::pair<std::size_t, std::size_t>> spans;
        for (auto & c : candidates) {
            auto above = spans.upper_bound({c.start, SIZE_MAX});
            if (above != spans.end() && above->first < c.end) continue;
            if (above != spans.begin() && std::prev(above)->second > c.start) continue;
            spans.emplace(c.start, c.end);
            accepted.push_back(std::move(c));
        }
    } else {
        for (auto & c : candidates) {
            const bool clash = std::any_of(accepted.begin(), accepted.end(), [&](const Candidate & a) {
                return overlaps(a.start, a.end, c.start, c.end);
            });
            if (!clash) accepted.push_back(std::move(c));
        }
    }

    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const Candidate & a, const Candidate & b) { return a.start < b.start; });
    return accepted;
}

}  // namespace chnum

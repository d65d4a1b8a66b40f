#pragma once

#include <chnum/types.h>

#include <span>
#include <vector>

namespace chnum {

// Drops candidates that touch a protected range, then accepts greedily by priority (descending),
// span length (descending) and start (ascending), proposal order breaking full ties, skipping any
// candidate that overlaps one accepted before. Returns the accepted ones by start.
// Many candidates or ranges switch to ordered lookups; the result is the same as the plain scans.
std::vector<Candidate> resolve_overlaps(std::vector<Candidate> candidates,
                                        std::span<const ProtectedRange> protected_ranges);

}  // namespace chnum

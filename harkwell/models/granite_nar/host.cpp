// Granite Speech NAR host steps: the first guess from pooled BPE logits, its slots, and the final collapse.
#include <algorithm>

#include "core/log.h"
#include "models/granite_nar/granite_nar.h"

namespace harkwell::granite_nar {

// Averages the logits in windows of W frames, weighted by importance a, then does a greedy CTC
// collapse. With blank 0, window classes 5, 5, 0, 5 give 4, 4: the repeat merges, the blank
// separates, and ids shift down by one.
void compute_bpe_ctc_initial_hypothesis(const std::vector<float> & a, const float * L, int V, int T, int W, int B,
                                        std::vector<int32_t> & out) {
    out.clear();
    if (L == nullptr || V < 1 || T < 1 || W < 1) return;
    if (a.size() < static_cast<size_t>(T)) {
        log_msg(HARKWELL_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", a.size(), T);
        return;
    }
    if (V < 2) return;
    std::vector<double> pooled(static_cast<size_t>(V));
    int32_t prev = -1;
    for (int start = 0; start < T; start += W) {
        const int end = std::min(start + W, T);
        double s = 0.0;
        for (int t = start; t < end; ++t) s += a[static_cast<size_t>(t)];
        // Written as a negation so that a NaN sum is also treated as silent, which keeps the
        // division by s below valid.
        if (!(s > 1e-9)) {
            prev = B;  // a silent window separates like a blank
            continue;
        }
        std::fill(pooled.begin(), pooled.end(), 0.0);
        for (int t = start; t < end; ++t) {
            const double weight = a[static_cast<size_t>(t)] / s;
            const float * row = L + static_cast<size_t>(t) * V;
            for (int k = 0; k < V; ++k) pooled[static_cast<size_t>(k)] += weight * row[k];
        }
        int32_t c = 0;
        for (int k = 1; k < V; ++k)
            if (pooled[static_cast<size_t>(k)] > pooled[static_cast<size_t>(c)]) c = k;
        if (c != B && c != prev) out.push_back(B == 0 ? c - 1 : c);
        prev = c;
    }
}

// Puts s before, between and after the tokens, padded to at least 8 entries: {7, 9} becomes s, 7,
// s, 9, s, s, s, s.
void add_insertion_slots(const std::vector<int32_t> & h, int32_t s, std::vector<int32_t> & out) {
    const size_t n = h.size();
    out.assign(std::max<size_t>(2 * n + 1, 8), s);
    for (size_t i = 0; i < n; ++i) out[2 * i + 1] = h[i];
}

// Takes the best class of each row, merges adjacent repeats and drops e. Since prev also records
// e, rows 7, 7, e, 7 give 7, 7. Ties go to the lower id.
void argmax_collapse_drop_eos(const float * logits, int V, int n_rows, int32_t e, std::vector<int32_t> & out) {
    out.clear();
    int32_t prev = -1;
    for (int r = 0; r < n_rows; ++r) {
        const float * row = logits + static_cast<size_t>(r) * V;
        int32_t c = 0;
        for (int k = 1; k < V; ++k)
            if (row[k] > row[c]) c = k;
        if (c != e && c != prev) out.push_back(c);
        prev = c;
    }
}

}  // namespace harkwell::granite_nar

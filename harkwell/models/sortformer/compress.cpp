// Speaker-cache compression: per-speaker log-odds scores with bonuses for the newest frames and each speaker's
// best frames choose spkcache_len rows; silence slots hold the running mean silence embedding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>

#include "core/env.h"
#include "core/harkwell_debug.h"
#include "models/sortformer/sortformer.h"

namespace harkwell::sortformer {

namespace {

// The unit of the score bonuses: adding ln 2 to a log score doubles what it stands for, so a scale
// of 2 multiplies it by four.
constexpr float kLn2 = 0.6931472f;

// One row of the new cache. index is speaker x rows + row in the candidate list, and a slot starts
// disabled so that one never filled needs no further handling.
struct Slot {
    int64_t index = 0;
    bool disabled = true;
};

// Needs both debugging and the environment variable. The call number goes into each name, so
// successive compressions do not share names.
void dump_compression(int32_t call, const std::vector<float> & old_preds, int32_t n, int32_t S,
                      const std::vector<Slot> & slots, const std::vector<int64_t> & frames,
                      const std::vector<float> & new_preds) {
    if (!debug::enabled() || env::str("HARKWELL_SORTFORMER_COMPRESS_DUMP") == nullptr) return;
    const int64_t L = static_cast<int64_t>(slots.size());
    std::vector<float> frame_f(slots.size()), disabled_f(slots.size());
    for (size_t i = 0; i < slots.size(); ++i) {
        frame_f[i] = static_cast<float>(frames[i]);
        disabled_f[i] = slots[i].disabled ? 1.0f : 0.0f;
    }
    char name[64];
    const int64_t in_shape[2] = {n, S}, slot_shape[1] = {L}, out_shape[2] = {L, S};
    std::snprintf(name, sizeof name, "compress.%03d.input_preds", call);
    debug::dump_host_f32(name, old_preds.data(), static_cast<int64_t>(n) * S, in_shape, 2, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.frame_idx", call);
    debug::dump_host_f32(name, frame_f.data(), L, slot_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.is_disabled", call);
    debug::dump_host_f32(name, disabled_f.data(), L, slot_shape, 1, "compress");
    std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", call);
    debug::dump_host_f32(name, new_preds.data(), L * S, out_shape, 2, "compress");
}

}  // namespace

// Adds scale x ln 2 to the k highest frames of each speaker, in place, or to all n when there are
// fewer than k. A score of minus infinity stays so after the bonus, which means a frame already
// ruled out cannot come back.
void boost_topk_scores(std::vector<float> & scores, int32_t n, int32_t S, int32_t k, float scale) {
    if (k <= 0 || n <= 0 || S <= 0) return;
    const int32_t kk = std::min(n, k);
    const float bonus = scale * kLn2;
    std::vector<int32_t> order(static_cast<size_t>(n));
    for (int32_t s = 0; s < S; ++s) {
        auto score = [&](int32_t t) { return scores[static_cast<size_t>(t) * S + s]; };
        std::iota(order.begin(), order.end(), 0);
        // Equal scores go to the earlier frame, which makes the choice repeatable. Bonuses are
        // added only after the sort, because the comparison reads the same scores.
        std::partial_sort(order.begin(), order.begin() + kk, order.end(), [&](int32_t a, int32_t b) {
            return score(a) > score(b) || (score(a) == score(b) && a < b);
        });
        for (int32_t i = 0; i < kk; ++i) scores[static_cast<size_t>(order[i]) * S + s] += bonus;
    }
}

// Does nothing unless the cache holds more than spkcache_len frames; otherwise it leaves exactly
// that many rows, grouped by speaker and in time order within each speaker.
void compress_spkcache(SortformerStreamState & st, const SortformerStreamParams & params, int32_t S, int32_t D) {
    const int32_t L = params.spkcache_len, z = std::max(params.sil_frames_per_speaker, 0), n = st.spkcache_frames;
    if (S <= 0 || D <= 0 || L <= 0 || n <= L) return;
    const size_t s_sz = static_cast<size_t>(S), d_sz = static_cast<size_t>(D);
    const float neg_inf = -std::numeric_limits<float>::infinity();

    // 1. Per-speaker budget.
    const int32_t K = L / S - z;
    // Fractions round down. With L = 188, S = 4 and z = 3 the budget K is 47 - 3 = 44, and a share
    // of 0.75 gives 33 frames.
    const auto share = [K](float f) { return static_cast<int32_t>(std::floor(f * static_cast<float>(K))); };
    const int32_t strong = share(params.strong_boost_share);
    const int32_t weak = share(params.weak_boost_share);
    const int32_t min_pos = share(params.min_pos_share);

    // 2-3. Log-odds scores; frames a speaker is not active on are out.
    const float fl = params.score_floor;
    std::vector<float> scores(static_cast<size_t>(n) * s_sz);
    for (int32_t t = 0; t < n; ++t) {
        const float * p = st.spkcache_preds.data() + static_cast<size_t>(t) * s_sz;
        float rest = 0.0f;
        // The sum includes speaker s, whose own term cancels against the subtraction below. What
        // remains is ln p[s] plus ln(1 - p) of the others plus ln 2. For p = {0.9, 0.1} speaker 0
        // scores about 0.48; for {0.9, 0.6} about -0.33, so overlapped speech ranks lower. The
        // floor keeps the logarithms finite.
        for (int32_t k = 0; k < S; ++k) rest += std::log(std::max(fl, 1.0f - p[k]));
        for (int32_t s = 0; s < S; ++s) {
            float sc = std::log(std::max(fl, p[s])) - std::log(std::max(fl, 1.0f - p[s])) + rest + kLn2;
            // A probability of exactly 0.5 counts as inactive, and the negated test also drops a
            // NaN.
            if (!(p[s] > 0.5f)) sc = neg_inf;
            scores[static_cast<size_t>(t) * s_sz + s] = sc;
        }
    }
    // 4. Weak frames go when a speaker has enough clearly positive ones.
    for (int32_t s = 0; s < S; ++s) {
        int32_t positive = 0;
        for (int32_t t = 0; t < n; ++t) positive += scores[static_cast<size_t>(t) * s_sz + s] > 0.0f ? 1 : 0;
        // A speaker with too few positive frames keeps the weak ones, which may still be needed to
        // fill the cache.
        if (positive < min_pos) continue;
        for (int32_t t = 0; t < n; ++t) {
            float & sc = scores[static_cast<size_t>(t) * s_sz + s];
            if (st.spkcache_preds[static_cast<size_t>(t) * s_sz + s] > 0.5f && !(sc > 0.0f)) sc = neg_inf;
        }
    }
    // 5. The latest arrivals.
    if (params.latest_frame_boost > 0.0f && L < n) {
        // Rows from L onwards are the ones beyond the cache's target length: with L = 188 and n =
        // 200, rows 188 to 199 get the boost.
        for (size_t i = static_cast<size_t>(L) * s_sz; i < scores.size(); ++i) scores[i] += params.latest_frame_boost;
    }
    // 6. Each speaker's best frames.
    boost_topk_scores(scores, n, S, strong, 2.0f);
    // Ranks the scores the strong pass has already raised, so a frame picked by both passes gains
    // 3 ln 2, about 2.08.
    boost_topk_scores(scores, n, S, weak, 1.0f);

    // 7-9. Candidates (speaker-major over the frames plus z silence rows), best first.
    const int64_t rows = static_cast<int64_t>(n) + z;
    // Splits a candidate index into speaker and row: with n = 200 and z = 3, rows is 203 and index
    // 410 is speaker 2, row 4. Rows from n on are silence and score plus infinity, so they win
    // slots ahead of real frames.
    const auto score_of = [&](int64_t idx) {
        const int64_t s = idx / rows, t = idx % rows;
        return t >= n ? std::numeric_limits<float>::infinity() : scores[static_cast<size_t>(t) * s_sz + s];
    };
    std::vector<int64_t> cand(static_cast<size_t>(rows * S));
    std::iota(cand.begin(), cand.end(), 0);
    const int64_t m = std::min<int64_t>(rows * S, L);
    std::partial_sort(cand.begin(), cand.begin() + m, cand.end(), [&](int64_t a, int64_t b) {
        const float sa = score_of(a), sb = score_of(b);
        return sa > sb || (sa == sb && a < b);
    });

    // 10-11. Slots in index order, unfilled ones last; silence rows are disabled too.
    std::vector<Slot> slots(static_cast<size_t>(L));
    for (int64_t i = 0; i < m; ++i) {
        // Candidates ruled out earlier can still be among the best m when few frames qualify;
        // their slots keep the disabled default.
        if (score_of(cand[static_cast<size_t>(i)]) != neg_inf) slots[static_cast<size_t>(i)] = {cand[static_cast<size_t>(i)], false};
    }
    // Index order puts each speaker's frames together in time order, followed by that speaker's
    // silence rows.
    std::stable_sort(slots.begin(), slots.end(), [](const Slot & a, const Slot & b) {
        if (a.disabled != b.disabled) return !a.disabled;
        return a.index < b.index;
    });
    std::vector<int64_t> frames(slots.size(), 0);
    for (size_t i = 0; i < slots.size(); ++i) {
        // Done after the sort on purpose: disabling silence rows earlier would send them to the
        // end instead of leaving them between speakers.
        if (!slots[i].disabled && slots[i].index % rows >= n) slots[i].disabled = true;
        frames[i] = slots[i].disabled ? 0 : slots[i].index % rows;
    }

    // 12. The new cache.
    std::vector<float> emb(static_cast<size_t>(L) * d_sz), preds(static_cast<size_t>(L) * s_sz, 0.0f);
    // With no mean of the right width yet, silence slots are filled with zeros.
    if (st.mean_sil_emb.size() != d_sz) st.mean_sil_emb.assign(d_sz, 0.0f);
    for (size_t i = 0; i < slots.size(); ++i) {
        float * e = emb.data() + i * d_sz;
        // A disabled slot gets the mean silence embedding, and its prediction row stays at zero
        // for every speaker.
        if (slots[i].disabled) {
            std::copy(st.mean_sil_emb.begin(), st.mean_sil_emb.end(), e);
            continue;
        }
        const size_t f = static_cast<size_t>(frames[i]);
        std::copy_n(st.spkcache.data() + f * d_sz, d_sz, e);
        std::copy_n(st.spkcache_preds.data() + f * s_sz, s_sz, preds.data() + i * s_sz);
    }
    // Must precede the moves below, as it reads the old predictions as well as the new ones.
    dump_compression(st.compress_calls, st.spkcache_preds, n, S, slots, frames, preds);
    ++st.compress_calls;
    st.spkcache = std::move(emb);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = L;
}

}  // namespace harkwell::sortformer

#pragma once
// Second stage of the ONNX models' front end: low-frame-rate stacking (LFR) of filter-bank frames,
// then the model's mean/variance normalisation (CMVN) read from its Kaldi-style am.mvn.
// Immutable once built; `process` may run on several threads at once.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "transcribe/frontend/array2.h"

namespace quorvel::transcribe {

class FeatureProcessor {
public:
    // Reads `cmvn_file` (am.mvn): the first "<LearnRateCoef>" line gives the means, the second the
    // variance factors. `lfr_n` must be 1 to kMaxLfrN and `lfr_m` at most kMaxLfrM (frontend_limits.h).
    static std::expected<FeatureProcessor, std::string> create(const std::filesystem::path & cmvn_file,
                                                               std::size_t lfr_m, std::size_t lfr_n);
    // Same from vectors already at hand (they must have the same length).
    static FeatureProcessor from_vectors(std::vector<float> means, std::vector<float> vars, std::size_t lfr_m,
                                         std::size_t lfr_n);

    // [T, D] -> [ceil(T / lfr_n), D * lfr_m]: frames i*lfr_n - (lfr_m-1)/2 .. + lfr_m-1, clamped to the
    // first and last frame, side by side; then (x + means[c]) * vars[c] for the columns the vectors
    // cover. T = 0 gives an empty matrix.
    Array2f process(Array2f features) const;

    // Rows `process` makes of `total` frames.
    std::size_t row_count(std::size_t total) const;
    // The frames [begin, end) that rows [first, first + count) of `total` frames stack.
    std::pair<std::size_t, std::size_t> frames_for_rows(std::size_t total, std::size_t first, std::size_t count) const;
    // Rows [first, first + count) of what `process` makes of `total` frames, from `window`, which
    // holds frames window_first, window_first + 1, ... and covers frames_for_rows.
    Array2f process_rows(const Array2f & window, std::size_t window_first, std::size_t total, std::size_t first,
                         std::size_t count) const;

    const std::vector<float> & means() const { return means_; }
    const std::vector<float> & vars() const { return vars_; }
    std::size_t lfr_m() const { return lfr_m_; }
    std::size_t lfr_n() const { return lfr_n_; }

private:
    FeatureProcessor() = default;
    std::vector<float> means_;
    std::vector<float> vars_;
    std::size_t lfr_m_ = 1;
    std::size_t lfr_n_ = 1;
};

// The numbers between the first "[" and the last "]" of `line`, split at any Unicode white space.
std::expected<std::vector<float>, std::string> parse_kaldi_vector(std::string_view line);

}  // namespace quorvel::transcribe

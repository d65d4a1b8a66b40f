// Whisper's host rules on small hand-made rows: timestamp rules, samplers, compression ratio, segment cutting
// and raw text. A toy layout keeps the cases readable: 40 text ids, eot 30, no-timestamps 39, timestamps
// 40 .. 199 (ts(k) = 40 + k, k steps of 20 ms).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/tokenizer.h"
#include "models/whisper/token_rules.h"

namespace harkwell::family_test::whisper_rules_test {
namespace {

namespace wh = harkwell::whisper;

constexpr int64_t V = 200;
constexpr int32_t kTb = 40, kEot = 30, kNoTs = 39;
constexpr float kInf = std::numeric_limits<float>::infinity();

int32_t ts(int k) { return kTb + k; }

// Text ids high, timestamps low: the probability test leaves the text alone unless a case wants it.
std::vector<float> row(float text = 10.0f, float stamps = 0.0f) {
    std::vector<float> r(V, stamps);
    for (int i = 0; i < kTb; ++i) r[i] = text;
    return r;
}

// The finite ids of a row as "a-b" ranges, so a case reads like the rule.
std::string finite_ranges(const std::vector<float> & r) {
    std::string out;
    for (int64_t i = 0; i < V;) {
        if (!std::isfinite(r[i])) {
            ++i;
            continue;
        }
        int64_t j = i;
        while (j + 1 < V && std::isfinite(r[j + 1])) ++j;
        out += (out.empty() ? "" : ",") + std::to_string(i) + (j > i ? "-" + std::to_string(j) : "");
        i = j + 1;
    }
    return out;
}

struct RuleCase {
    const char * name;
    std::vector<int32_t> generated;
    std::vector<float> logits;
    int32_t max_initial_index;
    std::string finite;
};

TEST(WhisperRules, TimestampRulesLeaveExactlyTheAllowedIds) {
    const RuleCase cases[] = {
        // The first token is a timestamp of at most max_initial_index steps.
        {"first token", {}, row(0.0f, 0.0f), 5, "40-45"},
        {"first token, no limit", {}, row(0.0f, 0.0f), -1, "40-199"},
        // A lone first timestamp: text must follow.
        {"after ts(0)", {ts(0)}, row(), -1, "0-38"},
        // After text the next timestamp is strictly later.
        {"after ts(0) text", {ts(0), 7}, row(), -1, "0-38,41-199"},
        // One closing timestamp: another timestamp (1.00 s included) or the end and the ids up to the stamps.
        {"after ts(0) text ts(50)", {ts(0), 7, ts(50)}, row(), -1, "30-38,90-199"},
        // A completed pair: text, and later stamps beyond 1.00 s.
        {"after a pair", {ts(0), 7, ts(50), ts(50)}, row(), -1, "0-38"},
        // The stamps' total probability beats the best text id: text is suppressed.
        {"probability test", {ts(0), 7}, row(1.0f, 0.5f), -1, "41-199"},
    };
    for (const RuleCase & c : cases) {
        std::vector<float> r = c.logits;
        wh::apply_whisper_timestamp_rules(r.data(), c.generated, true, kNoTs, kTb, V, kEot, c.max_initial_index);
        EXPECT_EQ(finite_ranges(r), c.finite) << c.name;
    }
    // Without timestamps the row is left untouched, the no-timestamps id included.
    std::vector<float> r = row();
    wh::apply_whisper_timestamp_rules(r.data(), {}, false, kNoTs, kTb, V, kEot, 5);
    EXPECT_EQ(r, row());
}

TEST(WhisperRules, SamplersAndLogProbabilities) {
    const std::vector<float> tie = {1.0f, 3.0f, 3.0f, -kInf};
    float lp = 0.0f;
    EXPECT_EQ(wh::sample_argmax_and_logprob(tie.data(), 4, &lp), 1) << "ties keep the lower id";
    EXPECT_NEAR(lp, 3.0 - std::log(std::exp(1.0) + 2 * std::exp(3.0)), 1e-6);
    std::mt19937 rng(7);
    EXPECT_EQ(wh::sample_from_logits(tie.data(), 4, 0.0f, rng, nullptr), 1) << "T 0 is the greedy choice";
    const std::vector<float> dead(4, -kInf);
    EXPECT_EQ(wh::sample_from_logits(dead.data(), 4, 0.7f, rng, nullptr), 0);
    EXPECT_EQ(wh::sample_argmax_and_logprob(dead.data(), 4, &lp), 0);
    EXPECT_EQ(lp, -kInf);

    // The fallback's log-probability scales the row by T before normalising; T 0 is the greedy value.
    const std::vector<float> x = {0.0f, 1.0f, 2.0f};
    const double z = std::log(1.0 + std::exp(0.5) + std::exp(1.0));
    EXPECT_NEAR(wh::logprob_of_token_hf(x.data(), 3, 2, 0.5f), 1.0 - z, 1e-6);
    wh::sample_argmax_and_logprob(x.data(), 3, &lp);
    EXPECT_FLOAT_EQ(wh::logprob_of_token_hf(x.data(), 3, 2, 0.0f), lp);
    EXPECT_EQ(wh::logprob_of_token_hf(x.data(), 3, 3, 1.0f), -kInf);

    // A draw takes two consecutive 32-bit outputs: u = total * (g0 + g1 * 2^32) / 2^64 against the running
    // sum of exp((x - max) / T). Equal weights split [0, 3) into thirds.
    const std::vector<float> flat = {0.0f, 0.0f, 0.0f};
    std::mt19937 probe(42);
    const double g0 = probe(), g1 = probe();
    const double u = 3.0 * (g0 + g1 * 4294967296.0) / 18446744073709551616.0;
    std::mt19937 engine(42);
    std::vector<double> scratch;
    EXPECT_EQ(wh::sample_from_logits(flat.data(), 3, 1.0f, engine, &scratch), static_cast<int>(u));
    EXPECT_GE(scratch.size(), 3u) << "the caller's scratch is reused";
}

TEST(WhisperRules, CompressionRatio) {
    EXPECT_EQ(wh::compute_compression_ratio_hf({}, 51865), 0.0f);
    // 100 equal ids in two bytes each: 200 bytes that compress to a handful.
    EXPECT_GT(wh::compute_compression_ratio_hf(std::vector<int32_t>(100, 1234), 51865), 2.4f);
    std::vector<int32_t> varied;
    uint32_t s = 1;
    for (int i = 0; i < 100; ++i) varied.push_back(static_cast<int32_t>((s = s * 1103515245u + 12345u) >> 17) % 51865);
    EXPECT_LT(wh::compute_compression_ratio_hf(varied, 51865), 2.4f);
}

// Ids 0 .. 39 decode to one letter each ("a" + id); the rest is outside the raw vocabulary.
Tokenizer letters() {
    std::vector<std::string> pieces;
    for (int i = 0; i < kTb; ++i) pieces.emplace_back(1, static_cast<char>('a' + i % 26));
    Tokenizer tok;
    EXPECT_EQ(tok.load_decode_only_raw_bytes(pieces, {-1, kEot, kEot, -1}), HARKWELL_OK);
    return tok;
}

struct SegmentCase {
    const char * name;
    std::vector<int32_t> tokens;
    bool want_ts;
    std::vector<std::tuple<int64_t, int64_t, std::string>> segments;
    size_t slices;
    int32_t advance;
};

TEST(WhisperRules, SegmentsAndWindowAdvance) {
    const Tokenizer tok = letters();
    const int32_t a = 0, b = 1;
    const SegmentCase cases[] = {
        // A closing pair then text: the window restarts at the pair.
        {"pair then text", {ts(0), a, ts(50), ts(50), b}, true, {{30000, 31000, "a"}}, 1, 100},
        // A single ending keeps the text after the pair as a second segment and the whole window.
        {"single ending", {ts(0), a, ts(50), ts(50), b, ts(100)}, true, {{30000, 31000, "a"}, {31000, 32000, "b"}}, 2,
         3000},
        // No timestamp at all: one segment over the whole 30 s window.
        {"no timestamps", {a, b}, true, {{30000, 60000, "ab"}}, 1, 3000},
        {"nothing", {}, true, {}, 0, 3000},
        // Timestamps not wanted: the same slices, no segments.
        {"not wanted", {ts(0), a, ts(50), ts(50), b}, false, {}, 1, 100},
    };
    for (const SegmentCase & c : cases) {
        const wh::WhisperSegmentResult r = wh::whisper_retrieve_segment(c.tokens, tok, 30000, 3000, c.want_ts, kTb, V);
        ASSERT_EQ(r.segments.size(), c.segments.size()) << c.name;
        for (size_t i = 0; i < r.segments.size(); ++i) {
            EXPECT_EQ(r.segments[i].t0_ms, std::get<0>(c.segments[i])) << c.name;
            EXPECT_EQ(r.segments[i].t1_ms, std::get<1>(c.segments[i])) << c.name;
            EXPECT_EQ(r.segments[i].text, std::get<2>(c.segments[i])) << c.name;
        }
        EXPECT_EQ(r.segment_tokens.size(), c.slices) << c.name;
        EXPECT_EQ(r.seek_advance, c.advance) << c.name;
    }
    const auto pair = wh::whisper_retrieve_segment({ts(0), a, ts(50), ts(50), b}, tok, 30000, 3000, true, kTb, V);
    EXPECT_EQ(pair.segment_tokens[0], (std::vector<int32_t>{ts(0), a, ts(50), ts(50)}));

    EXPECT_EQ(wh::whisper_decode_raw(tok, {ts(0), a, b, ts(75)}, kTb), "<|0.00|>ab<|1.50|>");
}

}  // namespace
}  // namespace harkwell::family_test::whisper_rules_test

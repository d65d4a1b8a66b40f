// Both greedy step loops over a fake step graph: the "model" answers from a script indexed by position and
// utterance, and an observer records what the loop uploaded for every compute.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "core/blocks/causal_lm.h"
#include "core/encdec/encdec_loop.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "support/log_capture.h"

namespace harkwell::loops_test {
namespace {

constexpr int kVocab = 8;
constexpr int kEos = 7;

// What one compute saw.
struct StepRecord {
    std::vector<int32_t> tokens, positions;
    std::vector<int64_t> kv_idx;
    std::vector<float> mask;  // B rows of n_kv
    int n_kv = 0;
};

// script[j][p]: the token utterance j produces when it feeds a token at position p.
class FakeModel {
public:
    FakeModel(int B, int max_pos, std::function<int(int j, int p)> script) : B_(B), max_pos_(max_pos) {
        backend_ = ggml_backend_cpu_init();
        ggml_backend_t backends[] = {backend_};
        sched_ = ggml_backend_sched_new(backends, nullptr, 1, 256, false, false);
        ggml_backend_sched_set_eval_callback(sched_, &FakeModel::observe, this);
        onehot_.assign(static_cast<size_t>(B) * max_pos * kVocab, 0.0f);
        for (int j = 0; j < B; ++j) {
            for (int p = 0; p < max_pos; ++p) {
                onehot_[(static_cast<size_t>(j) * max_pos + p) * kVocab + script(j, p)] = 1.0f;
            }
        }
    }
    ~FakeModel() {
        ggml_backend_sched_free(sched_);
        if (ctx_ != nullptr) {
            ggml_free(ctx_);
        }
        ggml_backend_free(backend_);
    }

    // A graph of width n_kv; io points at its tensors.
    bool build(int n_kv, ggml_tensor *& tokens, ggml_tensor *& positions, ggml_tensor *& kv_idx, ggml_tensor *& mask,
               ggml_tensor *& argmax, ggml_cgraph *& graph) {
        builds.push_back(n_kv);
        if (fail_build_at >= 0 && static_cast<int>(builds.size()) - 1 == fail_build_at) {
            return false;
        }
        ggml_backend_sched_reset(sched_);
        if (ctx_ != nullptr) {
            ggml_free(ctx_);
        }
        ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx_ = ggml_init(ip);
        auto input = [&](ggml_type t, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
            ggml_tensor * x = ggml_new_tensor_4d(ctx_, t, ne0, ne1, ne2, ne3);
            ggml_set_input(x);
            ggml_set_output(x);  // keeps the allocator from reusing it before the observer reads it
            return x;
        };
        tokens = input(GGML_TYPE_I32, B_);
        positions = input(GGML_TYPE_I32, B_);
        kv_idx = input(GGML_TYPE_I64, B_);
        mask = input(GGML_TYPE_F16, n_kv, 1, 1, B_);
        ggml_tensor * table = input(GGML_TYPE_F32, kVocab, max_pos_, B_);
        ggml_tensor * zeros = input(GGML_TYPE_F32, kVocab, kVocab);
        ggml_tensor * rows = input(GGML_TYPE_F32, 1, n_kv);  // the "cache": one row per position of the graph

        graph = ggml_new_graph(ctx_);
        // Logits: the script's row for each utterance's position, plus zeros picked by the fed tokens.
        ggml_tensor * logits = ggml_get_rows(ctx_, table, ggml_reshape_2d(ctx_, positions, 1, B_));  // [V, 1, B]
        logits = ggml_add(ctx_, ggml_reshape_2d(ctx_, logits, kVocab, B_), ggml_get_rows(ctx_, zeros, tokens));
        // Writing at kv_idx fails loudly if an index leaves the graph's span.
        ggml_build_forward_expand(graph, ggml_set_rows(ctx_, rows, ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 1, B_), kv_idx));
        ggml_build_forward_expand(graph, ggml_cpy(ctx_, mask, ggml_new_tensor_4d(ctx_, GGML_TYPE_F16, n_kv, 1, 1, B_)));
        argmax = ggml_argmax(ctx_, logits);
        ggml_set_output(argmax);
        ggml_build_forward_expand(graph, argmax);
        if (!ggml_backend_sched_alloc_graph(sched_, graph)) {
            return false;
        }
        ggml_backend_tensor_set(table, onehot_.data(), 0, ggml_nbytes(table));
        std::vector<float> z(kVocab * kVocab, 0.0f);
        ggml_backend_tensor_set(zeros, z.data(), 0, ggml_nbytes(zeros));
        cur_ = {tokens, positions, kv_idx, mask, argmax, n_kv};
        return true;
    }

    ggml_backend_sched_t sched() const { return sched_; }

    std::vector<int> builds;
    std::vector<int> build_steps;  // records.size() at each build
    std::vector<StepRecord> records;
    int fail_build_at = -1;

private:
    struct Current {
        ggml_tensor * tokens, * positions, * kv_idx, * mask, * argmax;
        int n_kv;
    };

    static bool observe(ggml_tensor * t, bool ask, void * self) {
        auto * m = static_cast<FakeModel *>(self);
        if (t != m->cur_.argmax) {
            return ask ? false : true;
        }
        if (ask) {
            return true;
        }
        StepRecord r;
        r.n_kv = m->cur_.n_kv;
        r.tokens.resize(m->B_);
        r.positions.resize(m->B_);
        r.kv_idx.resize(m->B_);
        std::vector<ggml_fp16_t> h(static_cast<size_t>(m->B_) * r.n_kv);
        ggml_backend_tensor_get(m->cur_.tokens, r.tokens.data(), 0, sizeof(int32_t) * m->B_);
        ggml_backend_tensor_get(m->cur_.positions, r.positions.data(), 0, sizeof(int32_t) * m->B_);
        ggml_backend_tensor_get(m->cur_.kv_idx, r.kv_idx.data(), 0, sizeof(int64_t) * m->B_);
        ggml_backend_tensor_get(m->cur_.mask, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        for (ggml_fp16_t v : h) {
            r.mask.push_back(ggml_fp16_to_fp32(v));
        }
        m->records.push_back(std::move(r));
        return true;
    }

    int B_;
    int max_pos_;
    ggml_backend_t backend_ = nullptr;
    ggml_backend_sched_t sched_ = nullptr;
    ggml_context * ctx_ = nullptr;
    std::vector<float> onehot_;
    Current cur_{};
};

// Columns of row j that are open (0) in a recorded mask.
int open_columns(const StepRecord & r, int j) {
    int n = 0;
    for (int c = 0; c < r.n_kv; ++c) {
        n += r.mask[static_cast<size_t>(j) * r.n_kv + c] == 0.0f ? 1 : 0;
    }
    return n;
}

// ---------------------------------------------------------------- encoder-decoder loop

struct EncDecRun {
    harkwell_status status;
    std::vector<std::vector<int32_t>> tokens;
    int n_steps = -1;
    std::vector<uint8_t> truncated;
};

EncDecRun run_encdec(FakeModel & m, harkwell_session & s, std::vector<int32_t> prompt, int n_kv_initial, int max_tokens,
                     int max_positions, std::vector<uint8_t> active) {
    EncDecRun r;
    r.tokens.resize(active.size());
    auto build = [&](int n_kv, EncDecStepIO & io) {
        m.build_steps.push_back(static_cast<int>(m.records.size()));
        return m.build(n_kv, io.tokens, io.positions, io.kv_idx, io.mask, io.argmax, io.graph);
    };
    r.status = run_batched_encdec_step_loop(&s, m.sched(), build, prompt, static_cast<int>(prompt.size()), n_kv_initial,
                                            max_tokens, max_positions, kEos, static_cast<int>(active.size()), active,
                                            r.tokens, &r.n_steps, &r.truncated);
    return r;
}

TEST(EncDecLoop, WidensByDoublingUpToTheLastPosition) {
    FakeModel m(2, 448, [](int j, int p) { return (p + j) % 5; });  // never the end token
    harkwell_session s;
    const auto r = run_encdec(m, s, {1, 2, 3, 4}, 64, 10000, 448, {1, 1});
    ASSERT_EQ(r.status, HARKWELL_OK);
    EXPECT_EQ(m.builds, (std::vector<int>{64, 128, 256, 448}));
    EXPECT_EQ(m.build_steps, (std::vector<int>{0, 64, 128, 256}));  // rebuilt right before those steps
    EXPECT_EQ(r.n_steps, 448);
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{1, 1}));
    EXPECT_EQ(r.tokens[0].size(), 445u);  // one from the last prompt step, one per step 4..447
    EXPECT_EQ(r.tokens[1][0], (3 + 1) % 5);
    // A widened mask opens every earlier step plus the current one.
    const StepRecord & at64 = m.records[64];
    EXPECT_EQ(at64.n_kv, 128);
    EXPECT_EQ(open_columns(at64, 0), 65);
    EXPECT_EQ(at64.positions, (std::vector<int32_t>{64, 64}));
    EXPECT_EQ(at64.kv_idx, (std::vector<int64_t>{64, 64}));
    EXPECT_EQ(at64.tokens, (std::vector<int32_t>{r.tokens[0][60], r.tokens[1][60]}));  // fed its previous token
    EXPECT_EQ(m.records[2].tokens, (std::vector<int32_t>{3, 3}));                      // prompt forced on all
}

TEST(EncDecLoop, EndTokenCapsAndInactiveUtterances) {
    // Utterance 0 produces the end token at step 4 (its fourth), 1 never ends, 2 is inactive, 3 ends at once.
    FakeModel m(4, 64, [](int j, int p) { return (j == 0 && p == 4) || j == 3 ? kEos : 1 + (p % 3); });
    harkwell_session s;
    const auto r = run_encdec(m, s, {5, 6}, 4, 5, 64, {1, 1, 0, 1});
    ASSERT_EQ(r.status, HARKWELL_OK);
    EXPECT_EQ(r.tokens[0], (std::vector<int32_t>{2, 3, 1}));  // steps 1, 2, 3; the end token is not appended
    EXPECT_EQ(r.tokens[1].size(), 5u);                                      // max_tokens
    EXPECT_TRUE(r.tokens[2].empty());
    EXPECT_TRUE(r.tokens[3].empty());
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{0, 1, 0, 0}));
    EXPECT_EQ(r.n_steps, 2 + 5 - 1);
    // Finished utterances keep being fed the end token.
    EXPECT_EQ(m.records.back().tokens[0], kEos);
    EXPECT_EQ(m.records.back().tokens[3], kEos);
    EXPECT_EQ(m.builds, (std::vector<int>{4, 8}));
}

TEST(EncDecLoop, SingleTokenBudgetRunsOnlyThePrompt) {
    FakeModel m(2, 16, [](int, int) { return 2; });
    harkwell_session s;
    const auto r = run_encdec(m, s, {1, 1, 1}, 8, 1, 16, {1, 0});
    ASSERT_EQ(r.status, HARKWELL_OK);
    EXPECT_EQ(r.n_steps, 3);
    EXPECT_EQ(r.tokens[0], (std::vector<int32_t>{2}));
    EXPECT_TRUE(r.tokens[1].empty());
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{1, 0}));

    FakeModel all_off(2, 16, [](int, int) { return 2; });
    const auto none = run_encdec(all_off, s, {1, 1}, 8, 9, 16, {0, 0});
    ASSERT_EQ(none.status, HARKWELL_OK);
    EXPECT_EQ(none.n_steps, 2);  // the prompt still runs
    EXPECT_TRUE(none.tokens[0].empty());
    EXPECT_EQ(none.truncated, (std::vector<uint8_t>{0, 0}));
}

struct AbortAt {
    int check;  // 0-based check that answers true
    int calls = 0;
    static bool cb(void * self) {
        auto * a = static_cast<AbortAt *>(self);
        return a->calls++ == a->check;
    }
};

TEST(EncDecLoop, AbortAndBuildFailures) {
    {
        FakeModel m(1, 16, [](int, int) { return 2; });
        harkwell_session s;
        AbortAt abort{0};
        s.abort_callback = &AbortAt::cb;
        s.abort_user_data = &abort;
        const auto r = run_encdec(m, s, {1}, 8, 5, 16, {1});
        EXPECT_EQ(r.status, HARKWELL_ERR_ABORTED);
        EXPECT_TRUE(s.aborted);
        EXPECT_TRUE(m.records.empty());
        EXPECT_EQ(m.builds.size(), 1u);
        EXPECT_EQ(r.n_steps, -1);  // not written
    }
    {
        FakeModel m(1, 16, [](int, int) { return 2; });
        harkwell_session s;
        AbortAt abort{3};  // prompt check, then two decode checks
        s.abort_callback = &AbortAt::cb;
        s.abort_user_data = &abort;
        const auto r = run_encdec(m, s, {1}, 8, 9, 16, {1});
        EXPECT_EQ(r.status, HARKWELL_ERR_ABORTED);
        EXPECT_EQ(r.tokens[0].size(), 3u);
        EXPECT_TRUE(r.truncated.empty());
    }
    {
        FakeModel m(1, 16, [](int, int) { return 2; });
        m.fail_build_at = 0;
        harkwell_session s;
        EXPECT_EQ(run_encdec(m, s, {1}, 8, 5, 16, {1}).status, HARKWELL_ERR_GGUF_LOAD);
    }
    {
        FakeModel m(1, 16, [](int, int) { return 2; });
        m.fail_build_at = 1;
        harkwell_session s;
        testing::LogCapture log;
        EXPECT_EQ(run_encdec(m, s, {1}, 4, 9, 16, {1}).status, HARKWELL_ERR_OUT_OF_MEMORY);
        EXPECT_TRUE(log.has("batched decode: step graph allocation failed — out of memory. Lower "
                            "harkwell_session_params.n_ctx or the batch size."))
            << log.dump();
    }
}

// A cross-attention-like input that only the family knows: a bias of +10 on token 3 that the graph adds
// to logits of +6 on token 5. The add may run in place over the bias, so the bias memory holds 3:10 5:6
// after one compute; only an upload before every compute keeps the answer at 3.
TEST(EncDecLoop, ExtraInputsAreUploadedBeforeEveryStep) {
    constexpr int B = 2;
    ggml_backend_t backend = ggml_backend_cpu_init();
    ggml_backend_t backends[] = {backend};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 1, 256, false, false);
    ggml_context * ctx = nullptr;
    std::vector<float> bias_host(static_cast<size_t>(kVocab) * B, 0.0f);
    std::vector<float> noise_host(static_cast<size_t>(kVocab) * 16, 0.0f);
    for (int j = 0; j < B; ++j) {
        bias_host[static_cast<size_t>(j) * kVocab + 3] = 10.0f;
    }
    for (int p = 0; p < 16; ++p) {
        noise_host[static_cast<size_t>(p) * kVocab + 5] = 6.0f;
    }
    int builds = 0;
    auto build = [&](int n_kv, EncDecStepIO & io) {
        ++builds;
        ggml_backend_sched_reset(sched);
        if (ctx != nullptr) {
            ggml_free(ctx);
        }
        ggml_init_params ip{32 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx = ggml_init(ip);
        auto input = [&](ggml_type t, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
            ggml_tensor * x = ggml_new_tensor_4d(ctx, t, ne0, ne1, ne2, ne3);
            ggml_set_input(x);
            return x;
        };
        io.tokens = input(GGML_TYPE_I32, B);
        io.positions = input(GGML_TYPE_I32, B);
        io.kv_idx = input(GGML_TYPE_I64, B);
        io.mask = input(GGML_TYPE_F16, n_kv, 1, 1, B);
        ggml_tensor * noise_table = input(GGML_TYPE_F32, kVocab, 16);
        ggml_set_output(noise_table);  // a weight: uploaded once, kept
        ggml_tensor * zeros = input(GGML_TYPE_F32, kVocab, kVocab);
        ggml_set_output(zeros);
        ggml_tensor * bias = input(GGML_TYPE_F32, kVocab, B);
        ggml_tensor * rows = input(GGML_TYPE_F32, 1, n_kv);
        ggml_set_output(rows);

        io.graph = ggml_new_graph(ctx);
        ggml_tensor * noise = ggml_add(ctx, ggml_get_rows(ctx, noise_table, io.positions), ggml_get_rows(ctx, zeros, io.tokens));
        ggml_tensor * logits = ggml_add(ctx, bias, noise);
        ggml_build_forward_expand(io.graph, ggml_set_rows(ctx, rows, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, B), io.kv_idx));
        ggml_build_forward_expand(io.graph, ggml_cpy(ctx, io.mask, ggml_new_tensor_4d(ctx, GGML_TYPE_F16, n_kv, 1, 1, B)));
        io.argmax = ggml_argmax(ctx, logits);
        ggml_set_output(io.argmax);
        ggml_build_forward_expand(io.graph, io.argmax);
        if (!ggml_backend_sched_alloc_graph(sched, io.graph)) {
            return false;
        }
        ggml_backend_tensor_set(noise_table, noise_host.data(), 0, ggml_nbytes(noise_table));
        std::vector<float> z(kVocab * kVocab, 0.0f);
        ggml_backend_tensor_set(zeros, z.data(), 0, ggml_nbytes(zeros));
        EncDecStepInput extra{bias, std::vector<uint8_t>(ggml_nbytes(bias))};
        std::memcpy(extra.bytes.data(), bias_host.data(), extra.bytes.size());
        io.extra.push_back(std::move(extra));
        return true;
    };

    harkwell_session s;
    std::vector<std::vector<int32_t>> out(B);
    std::vector<uint8_t> truncated;
    int n_steps = 0;
    // Width 4 and six steps: one rebuild half way, whose extra list replaces the first one.
    ASSERT_EQ(run_batched_encdec_step_loop(&s, sched, build, {1}, 1, 4, 6, 16, kEos, B, {1, 1}, out, &n_steps,
                                           &truncated),
              HARKWELL_OK);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(n_steps, 6);
    for (int j = 0; j < B; ++j) {
        EXPECT_EQ(out[j], (std::vector<int32_t>{3, 3, 3, 3, 3, 3})) << "utterance " << j;
    }

    // A listed input whose bytes do not match the tensor is refused before any compute.
    auto short_extra = [&](int n_kv, EncDecStepIO & io) {
        if (!build(n_kv, io)) {
            return false;
        }
        io.extra[0].bytes.pop_back();
        return true;
    };
    testing::LogCapture log;
    std::vector<std::vector<int32_t>> none(B);
    EXPECT_EQ(run_batched_encdec_step_loop(&s, sched, short_extra, {1}, 1, 4, 6, 16, kEos, B, {1, 1}, none, nullptr,
                                           nullptr),
              HARKWELL_ERR_GGUF_LOAD);
    EXPECT_TRUE(log.has("batched decode: extra input")) << log.dump();
    EXPECT_TRUE(none[0].empty());

    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

// ---------------------------------------------------------------- causal-LM loop

struct LmRun {
    harkwell_status status;
    std::vector<std::vector<int32_t>> tokens;
    causal_lm::StepLoopStats stats{-1, -1};
    std::vector<uint8_t> truncated;
};

LmRun run_lm(FakeModel & m, harkwell_session & s, int max_n_kv, int max_new, causal_lm::StepBatchedState state,
             std::vector<std::vector<int32_t>> seeded) {
    causal_lm::StepBatchedIO io;
    EXPECT_TRUE(m.build(max_n_kv, io.tokens, io.positions, io.kv_idx, io.mask, io.argmax, io.graph));
    LmRun r;
    r.tokens = std::move(seeded);
    r.status = causal_lm::run_batched_step_loop(&s, m.sched(), io, static_cast<int>(state.active.size()), max_n_kv, kEos,
                                                max_new, state, r.tokens, &r.stats, &r.truncated);
    return r;
}

TEST(CausalLmLoop, StopsOnEndTokenContextEndAndCap) {
    // 0 ends after two more tokens, 1 runs into the context end, 2 into the cap, 3 is inactive.
    FakeModel m(4, 16, [](int j, int p) { return j == 0 && p == 4 ? kEos : 1 + (p + j) % 4; });
    harkwell_session s;
    const auto r = run_lm(m, s, 12, 6, {{1, 1, 1, 0}, {2, 3, 4, 5}, {3, 9, 2, 0}}, {{2}, {3}, {4}, {}});
    ASSERT_EQ(r.status, HARKWELL_OK);
    EXPECT_EQ(r.tokens[0], (std::vector<int32_t>{2, 1 + 3 % 4, kEos}));  // the end token is appended
    EXPECT_EQ(r.tokens[1].size(), 4u);                                   // fed at 9, 10, 11: then the end of context
    EXPECT_EQ(r.tokens[2].size(), 6u);                                   // cap counts the seeded token
    EXPECT_TRUE(r.tokens[3].empty());
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{0, 1, 1, 0}));
    EXPECT_EQ(r.stats.steps, 5);
    EXPECT_EQ(static_cast<int>(m.records.size()), 5);

    // Masks open each utterance's columns up to its position; inactive rows stay hidden.
    EXPECT_EQ(open_columns(m.records[0], 0), 4);
    EXPECT_EQ(open_columns(m.records[0], 1), 10);
    EXPECT_EQ(open_columns(m.records[0], 3), 0);
    EXPECT_EQ(open_columns(m.records[1], 0), 5);
    // Utterance 1 stopped after feeding position 11: its row index stays at the last cache row.
    EXPECT_EQ(m.records[3].kv_idx[1], 11);
    EXPECT_EQ(m.records[4].kv_idx[1], 11);
    EXPECT_EQ(m.records[4].positions[2], 6);
}

TEST(CausalLmLoop, NothingToDecodeStillComputesOnce) {
    FakeModel m(2, 8, [](int, int) { return 3; });
    harkwell_session s;
    const auto r = run_lm(m, s, 8, 10, {{0, 1}, {1, kEos}, {2, 2}}, {{}, {kEos}});
    ASSERT_EQ(r.status, HARKWELL_OK);
    EXPECT_EQ(m.records.size(), 1u);
    EXPECT_TRUE(r.tokens[0].empty());
    EXPECT_EQ(r.tokens[1], (std::vector<int32_t>{kEos}));
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{0, 0}));
}

TEST(CausalLmLoop, CapAlreadyReachedGivesExactlyOneMoreToken) {
    FakeModel m(2, 8, [](int j, int) { return j == 0 ? 2 : kEos; });
    harkwell_session s;
    const auto r = run_lm(m, s, 8, 2, {{1, 1}, {5, 5}, {1, 1}}, {{5, 5}, {5, 5}});
    ASSERT_EQ(r.status, HARKWELL_OK);
    EXPECT_EQ(r.tokens[0], (std::vector<int32_t>{5, 5, 2}));
    EXPECT_EQ(r.tokens[1], (std::vector<int32_t>{5, 5, kEos}));
    EXPECT_EQ(r.truncated, (std::vector<uint8_t>{1, 0}));
}

TEST(CausalLmLoop, AbortBeforeTheFirstStep) {
    FakeModel m(1, 8, [](int, int) { return 2; });
    harkwell_session s;
    AbortAt abort{0};
    s.abort_callback = &AbortAt::cb;
    s.abort_user_data = &abort;
    const auto r = run_lm(m, s, 8, 5, {{1}, {1}, {1}}, {{1}});
    EXPECT_EQ(r.status, HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s.aborted);
    EXPECT_TRUE(m.records.empty());
    EXPECT_EQ(r.tokens[0], (std::vector<int32_t>{1}));
    EXPECT_EQ(r.stats.steps, -1);
    EXPECT_TRUE(r.truncated.empty());
}

}  // namespace
}  // namespace harkwell::loops_test

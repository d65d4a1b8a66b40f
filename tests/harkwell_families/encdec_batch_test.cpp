// Batches of the families on the shared encoder-decoder run (Canary, Cohere), one table row each: both paths
// (the family's run_batch and its lock-step path) against single runs with a too-long and an empty member, an
// aborted batch, cut transcripts, and a context shorter than the prompt.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encdec_fixture.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "models/canary/canary.h"
#include "models/cohere/cohere.h"
#include "support/gguf_edit.h"
#include "support/log_capture.h"

namespace harkwell::family_test::encdec_batch_test {
namespace {

using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

struct Family {
    const char * name;
    const ArchOps * arch;  // its run_batch, read when a test runs
    encdec_fixture::BatchEntry lockstep;
    int cut_ctx;  // a context three tokens past the prompt
};

void PrintTo(const Family & f, std::ostream * os) { *os << f.name; }

const Family kFamilies[] = {
    {"canary", &harkwell::canary::arch, harkwell::canary::run_batch_lockstep, 8},
    {"cohere", &harkwell::cohere::arch, harkwell::cohere::run_batch_lockstep, 13},
};

class EncDecBatch : public ::testing::TestWithParam<Family> {
protected:
    std::string tiny_model() const { return kit_dir(GetParam().name) + "/tiny_f32.gguf"; }
    std::vector<float> audio(const char * file) const { return f32_file(kit_dir(GetParam().name) + "/" + file); }
    harkwell_status batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n,
                          bool lockstep) const {
        return encdec_fixture::batch(l, pcm, n, lockstep ? GetParam().lockstep : GetParam().arch->run_batch);
    }
};

TEST_P(EncDecBatch, BothPathsEqualSingleRunsWithATooLongMember) {
    const std::string family = GetParam().name;
    const nlohmann::json g = golden(family);
    const int t_enc = g["t_enc"].get<int>();
    // audio_b fits, audio_a (1.3 s, 17 encoder frames) is too long for the model one position short.
    Loaded l(edited_copy(tiny_model(), family + "_batch_limit", [&](GgufEdit & e) {
        e.u32("stt." + family + ".encoder.pos_emb_max_len", static_cast<uint32_t>(t_enc - 1));
    }));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    const harkwell_status sb = run(l, b);
    ASSERT_TRUE(sb == HARKWELL_OK || sb == HARKWELL_ERR_OUTPUT_TRUNCATED);
    const std::string tb = harkwell_full_text(l.session);
    ASSERT_NE(tb, "");
    for (bool lockstep : {false, true}) {
        ASSERT_EQ(batch(l, {b.data(), a.data(), nullptr, b.data()}, {nb, na, 0, nb}, lockstep), HARKWELL_OK);
        encdec_fixture::expect_b_a_null_b(l.session->batch_results, sb, tb, lockstep);
    }
    // The unrestricted model decodes a and b together as it decodes each alone.
    Loaded full(tiny_model());
    ASSERT_EQ(full.status, HARKWELL_OK);
    ASSERT_EQ(batch(full, {a.data(), b.data()}, {na, nb}, true), HARKWELL_OK);
    ASSERT_EQ(full.session->batch_results.size(), 2u);
    EXPECT_EQ(full.session->batch_results[0].full_text, g["text"].get<std::string>());
    EXPECT_EQ(full.session->batch_results[1].full_text, tb);
    for (Loaded * m : {&l, &full}) {
        m->session->abort_callback = [](void *) { return true; };
        EXPECT_EQ(batch(*m, {b.data()}, {nb}, false), HARKWELL_ERR_ABORTED);
    }
}

// A cut transcript keeps its text and its 18 on both paths; a context shorter than the prompt is refused on
// both instead of writing past the cache.
TEST_P(EncDecBatch, TruncatedUtterancesKeepTheirTextAndAShortContextIsRefused) {
    const std::vector<float> a = audio("audio_a.f32");
    const auto na = static_cast<int32_t>(a.size());
    {
        Loaded l(tiny_model(), GetParam().cut_ctx);
        ASSERT_EQ(l.status, HARKWELL_OK);
        for (bool lockstep : {false, true}) {
            ASSERT_EQ(batch(l, {a.data(), a.data()}, {na, na}, lockstep), HARKWELL_OK);
            encdec_fixture::expect_two_truncated(l.session->batch_results, lockstep);
        }
    }
    const auto prompt = static_cast<int>(golden(GetParam().name)["prompt"].size());
    const int short_ctx = prompt / 2;
    Loaded l(tiny_model(), short_ctx);
    ASSERT_EQ(l.status, HARKWELL_OK);
    LogCapture log;
    EXPECT_EQ(batch(l, {a.data(), a.data()}, {na, na}, true), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has(std::string(GetParam().name) + " run_batch: prompt of " + std::to_string(prompt) +
                        " tokens does not fit the decoder context (" + std::to_string(short_ctx) + ")"))
        << log.dump();
    ASSERT_EQ(batch(l, {a.data()}, {na}, false), HARKWELL_OK);
    ASSERT_EQ(l.session->batch_results.size(), 1u);
    EXPECT_EQ(l.session->batch_results[0].status, HARKWELL_ERR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Families, EncDecBatch, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family> & i) { return std::string(i.param.name); });

}  // namespace
}  // namespace harkwell::family_test::encdec_batch_test

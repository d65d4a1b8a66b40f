// Tensor dumps of a run on the kit models: each family writes the table its dump switch promises, and each
// file holds the tensor its name gives, read after the graph computed it (not memory the scheduler reused).
// Dumping is decided once per process, so every run happens in a child with HARKWELL_DUMP_DIR set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "family_fixture.h"
#include "models/voxtral_realtime/voxtral_realtime.h"
#include "support/gguf_writer.h"
#include "whisper_fixture.h"

namespace harkwell::family_test::dumps_test {
namespace {

class FamilyDumps : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs `body` in a child with HARKWELL_DUMP_DIR=dir; the child exits 0 when the body returned true.
template <class Body>
void in_child(const std::string & dir, Body body) {
    EXPECT_EXIT(
        {
            setenv("HARKWELL_DUMP_DIR", dir.c_str(), 1);
            harkwell_log_set(nullptr, nullptr);
            std::exit(body() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

std::vector<float> dumped(const std::string & dir, const std::string & name) {
    return f32_file(dir + "/" + name + ".f32");
}

// Values a computed activation can take: finite and of a sane size (reused scratch shows up as ~1e36).
bool plausible(const std::vector<float> & v) {
    if (v.empty()) return false;
    for (float x : v)
        if (!std::isfinite(x) || std::fabs(x) > 1e6f) return false;
    return true;
}

bool run_once(const std::string & model, const std::vector<float> & pcm) {
    Loaded l(model);
    return l.status == HARKWELL_OK &&
           harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) == HARKWELL_OK;
}

TEST_F(FamilyDumps, WhisperEncoderStemAndEmbedding) {
    const std::string dir = harkwell::testing::scratch_dir("dumps_whisper");
    in_child(dir, [] { return run_once(kit_dir(whisper_fixture::kWhisper) + "/tiny_f32.gguf", whisper_fixture::clip()); });
    for (const char * name : {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out",
                              "enc.block.0.out", "enc.final"})
        EXPECT_TRUE(plausible(dumped(dir, name))) << name;
    // The embedding is the stem's output plus the position table, element by element.
    const std::vector<float> conv2 = dumped(dir, "enc.conv2.out"), pos = dumped(dir, "enc.pos_emb"),
                             embed = dumped(dir, "enc.embed.out");
    ASSERT_EQ(conv2.size(), embed.size());
    ASSERT_EQ(pos.size(), embed.size());
    for (size_t i = 0; i < embed.size(); ++i) ASSERT_NEAR(embed[i], conv2[i] + pos[i], 1e-5f) << i;
    // The first convolution keeps the frame count; the second halves it.
    EXPECT_EQ(dumped(dir, "enc.conv1.out").size(), 2 * conv2.size());
}

TEST_F(FamilyDumps, ParakeetEncoderTable) {
    const std::string dir = harkwell::testing::scratch_dir("dumps_parakeet");
    const std::string kit = kit_dir("parakeet");
    in_child(dir, [&] { return run_once(kit + "/tiny_ctc.gguf", f32_file(kit + "/audio_a.f32")); });
    for (const char * name : {"enc.mel.in", "enc.pre_encode.out", "enc.block.0.after_ff1", "enc.block.0.after_attn",
                              "enc.block.0.after_conv", "enc.block.0.after_ff2", "enc.block.0.out", "enc.final"})
        EXPECT_TRUE(plausible(dumped(dir, name))) << name;
    // The encoder's output dump is the encoder output the kit's reference computed.
    EXPECT_LT(rel_error(dumped(dir, "enc.final"), f32_file(kit + "/enc_ctc_a.f32")), 1e-4);
}

TEST_F(FamilyDumps, GraniteNarEncoderTable) {
    const std::string dir = harkwell::testing::scratch_dir("dumps_granite_nar");
    const std::string kit = kit_dir("granite_speech_nar");
    in_child(dir, [&] { return run_once(kit + "/tiny_f32.gguf", f32_file(kit + "/audio_a.f32")); });
    for (const char * name : {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_ff1", "enc.block.0.post_attn",
                              "enc.block.0.post_conv", "enc.block.0.post_ff2", "enc.block.0.out", "enc.ctc_logits"})
        EXPECT_TRUE(plausible(dumped(dir, name))) << name;
    EXPECT_LT(rel_error(dumped(dir, "enc.mel.in"), f32_file(kit + "/features_a.f32")), 1e-4);
}

TEST_F(FamilyDumps, VoxtralRealtimeStreamTable) {
    const std::string dir = harkwell::testing::scratch_dir("dumps_voxtral_realtime");
    const std::string kit = kit_dir("voxtral_realtime");
    in_child(dir, [&] {
        Loaded l(kit + "/tiny_f32.gguf", 0, HARKWELL_KV_F32);
        if (l.status != HARKWELL_OK) return false;
        const std::vector<float> a = f32_file(kit + "/audio_a.f32");
        harkwell_stream_params p{};
        p.struct_size = sizeof p;
        if (voxtral_realtime::arch.stream_begin(l.session, nullptr, &p) != HARKWELL_OK) return false;
        if (voxtral_realtime::arch.stream_feed(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr) != HARKWELL_OK)
            return false;
        return voxtral_realtime::arch.stream_finalize(l.session, nullptr) == HARKWELL_OK;
    });
    for (const char * name : {"proj.out", "stream.logits_raw"}) EXPECT_TRUE(plausible(dumped(dir, name))) << name;
    // The prefill's logits are the ones the kit's reference computed.
    EXPECT_LT(rel_error(dumped(dir, "stream.logits_raw"), f32_file(kit + "/prefill_logits.f32")), 1e-3);
}



// The audio-LLM families' prefill dumps, named by the tensors the decoder graphs name (a graph's node names are
// the file names): each run writes its family's table.
struct PrefillDumps {
    const char * dir;
    const char * file;
    std::vector<const char *> names;  // besides dec.block.0.out, dec.block.1.out and dec.out_before_head

    friend void PrintTo(const PrefillDumps & c, std::ostream * os) { *os << c.dir; }
};

class AudioLlmDumps : public ::testing::TestWithParam<PrefillDumps> {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_P(AudioLlmDumps, PrefillTable) {
    const PrefillDumps & c = GetParam();
    const std::string dir = harkwell::testing::scratch_dir(std::string("dumps_prefill_") + c.dir);
    in_child(dir, [&] {
        Loaded l(kit_dir(c.dir) + "/" + c.file);
        const std::vector<float> pcm = f32_file(kit_dir("funasr_nano") + "/audio_a.f32");
        if (l.status != HARKWELL_OK) return false;
        const harkwell_status st = harkwell_run(l.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr);
        return st == HARKWELL_OK || st == HARKWELL_ERR_OUTPUT_TRUNCATED;
    });
    std::vector<const char *> names = {"dec.block.0.out", "dec.block.1.out", "dec.out_before_head"};
    names.insert(names.end(), c.names.begin(), c.names.end());
    for (const char * name : names) {
        ASSERT_TRUE(std::filesystem::exists(dir + "/" + name + ".f32")) << name;
        EXPECT_TRUE(plausible(dumped(dir, name))) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Families, AudioLlmDumps,
    ::testing::Values(
        PrefillDumps{"funasr_nano", "tiny_f32.gguf", {"dec.token_emb", "dec.inputs_embeds.with_audio", "dec.logits_raw.prefill"}},
        PrefillDumps{"qwen3_asr", "tiny.gguf", {"dec.token_emb", "dec.audio_injected", "dec.logits_raw"}},
        PrefillDumps{"moss", "tiny_f32.gguf", {"dec.token_emb", "dec.audio_injected", "dec.logits_raw"}},
        PrefillDumps{"voxtral", "tiny_f32.gguf", {"dec.token_emb", "dec.audio_injected", "dec.logits_raw"}},
        PrefillDumps{"granite_speech", "tiny_f32.gguf", {"dec.token_emb", "dec.audio_injected", "dec.logits_raw"}},
        PrefillDumps{"canary_qwen", "tiny.gguf", {"dec.audio_injected", "dec.logits_raw.gen0"}}),
    [](const auto & info) { return std::string(info.param.dir); });

}  // namespace
}  // namespace harkwell::family_test::dumps_test

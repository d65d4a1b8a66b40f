// Cohere's model side on the kit's tiny model: load through the family's own entry (the registry row waits for
// the runs), every refusal of a damaged file, the Q-bias fusion, the size formulas, caches, and the encoder
// against torch.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "core/loader.h"
#include "family_fixture.h"
#include "ggml-backend.h"
#include "models/cohere/cohere.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test {
namespace {

namespace ch = harkwell::cohere;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "cohere";
const std::string kKey = "stt.cohere.";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }

std::string edited(const std::string & name, const std::function<void(GgufEdit &)> & edit) {
    GgufEdit e(tiny_model());
    EXPECT_TRUE(e.ok());
    edit(e);
    const std::string path = harkwell::testing::scratch_dir("cohere_" + name) + "/model.gguf";
    EXPECT_TRUE(e.write(path));
    return path;
}

struct Model {
    harkwell_status status = HARKWELL_OK;
    std::unique_ptr<harkwell_model> model;
    const ch::CohereModel & get() const { return static_cast<const ch::CohereModel &>(*model); }
};

Model load(const std::string & path) {
    Model out;
    Loader loader;
    if (out.status = loader.open(path.c_str()); out.status != HARKWELL_OK) return out;
    harkwell_model * m = nullptr;
    out.status = ch::load(loader, nullptr, &m);
    out.model.reset(m);
    if (out.status != HARKWELL_OK) out.model.reset();
    return out;
}

TEST(CohereLoad, TinyModelLoadsWithDefaultsAndFusedQBias) {
    LogCapture log;
    const Model l = load(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK) << log.dump();
    const ch::CohereModel & m = l.get();
    EXPECT_EQ(m.variant, "cohere-asr");
    EXPECT_TRUE(m.hp.use_bias && m.hp.log_softmax && m.hp.tied_weights);
    EXPECT_EQ(m.hp.pad_mode, "constant");
    EXPECT_EQ(m.hp.vocab_size, 35);
    EXPECT_EQ(m.hp.eos_token_id, 1);
    EXPECT_EQ(m.caps.max_audio_ms, 400000);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.q_bias_fused, 2u);
    for (const auto & b : m.w.blocks) EXPECT_EQ(b.view.linear_q_b, nullptr);
    EXPECT_TRUE(log.has("cohere: fused Q bias into pos_u/pos_v for 2 encoder blocks")) << log.dump();

    harkwell_session_params p;
    harkwell_session_params_init(&p);
    harkwell_session * s = nullptr;
    ASSERT_EQ(ch::init_context(l.model.get(), &p, &s), HARKWELL_OK);
    std::unique_ptr<harkwell_session> session(s);
    auto & cs = static_cast<ch::CohereSession &>(*s);
    EXPECT_TRUE(ch::kv_cache_init(cs.kv, m.backend, 16, 5, 24, 2, GGML_TYPE_F32));
    const size_t f32 = ggml_backend_buffer_get_size(cs.kv.buffer);
    cs.kv.free();
    EXPECT_TRUE(ch::kv_cache_init(cs.kv, m.backend, 16, 5, 24, 2, GGML_TYPE_F16));
    EXPECT_EQ(ggml_backend_buffer_get_size(cs.kv.buffer) * 2, f32);
    cs.kv.free();
    cs.kv.free();
    EXPECT_FALSE(ch::kv_cache_init(cs.kv, m.backend, 16, 5, 24, 2, GGML_TYPE_Q8_0));
    EXPECT_EQ(cs.kv.buffer, nullptr);

    // A model of another family is refused.
    Loaded other(kit_dir("canary") + "/tiny_f32.gguf");
    ASSERT_EQ(other.status, HARKWELL_OK);
    harkwell_session * none = nullptr;
    EXPECT_EQ(ch::init_context(other.model, &p, &none), HARKWELL_ERR_INVALID_ARGUMENT);
}

TEST(CohereLoad, SizeFormulas) {
    struct Case {
        int n, factor, t;
    };
    for (const Case c : {Case{0, 8, 0}, Case{1, 8, 1}, Case{8, 8, 1}, Case{9, 8, 2}, Case{16, 8, 2}, Case{17, 8, 3},
                         Case{10, 1, 10}, Case{10, 3, 3}})
        EXPECT_EQ(ch::cohere_predict_t_enc(c.n, c.factor), c.t) << c.n << "/" << c.factor;
    ch::CohereHParams hp;
    hp.subsampling_factor = 8;
    hp.hop_length = 160;
    hp.sample_rate = 16000;
    EXPECT_EQ(ch::cohere_max_audio_ms(hp), 0);
    hp.pos_emb_max_len = 5000;
    EXPECT_EQ(ch::cohere_max_audio_ms(hp), 400000);
}

struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class CohereRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CohereRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    EXPECT_EQ(load(path).status, HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Load, CohereRefusal,
    ::testing::Values(
        Refusal{"band", [](GgufEdit & e) { e.f32("stt.frontend.f_min", 8000.0f); },
                "cohere: frontend mel band invalid: f_min=8000.000000 f_max=8000.000000"},
        Refusal{"n_fft_400", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 400); },
                "cohere: frontend n_fft (400) must be a power of 2"},
        Refusal{"n_fft_zero", [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 0); },
                "cohere: frontend dimensions must be positive"},
        Refusal{"pad_mode", [](GgufEdit & e) { e.str("stt.frontend.pad_mode", "edge"); },
                "cohere: unsupported frontend pad_mode \"edge\""},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove("tokenizer.ggml.eos_token_id"); },
                "cohere: GGUF tokenizer has no eos_token_id"},
        Refusal{"start_past_vocab", [](GgufEdit & e) { e.u32(kKey + "decoder_start_token_id", 35); },
                "cohere: eos_token_id (1) or decoder_start_token_id (35) outside the vocabulary (35)"},
        Refusal{"hidden_heads", [](GgufEdit & e) { e.u32(kKey + "decoder.n_heads", 5); },
                "cohere: decoder hidden (24) not divisible by n_heads (5)"},
        Refusal{"activation", [](GgufEdit & e) { e.str(kKey + "decoder.activation", "gelu"); },
                "cohere: unsupported decoder activation \"gelu\""},
        Refusal{"layers_past_file", [](GgufEdit & e) { e.u32(kKey + "encoder.n_layers", 100000000u); },
                "cohere: n_layers (encoder 100000000, decoder 2) exceeds the"},
        Refusal{"embedding_width", [](GgufEdit & e) { e.replace("dec.embed.token.weight", GGML_TYPE_F32, {16, 35}); },
                "cohere: dec.embed.token.weight ne[0]=16, expected 24"},
        Refusal{"no_projection", [](GgufEdit & e) { e.drop("enc_dec_proj.weight"); },
                "cohere: missing tensor \"enc_dec_proj.weight\""}),
    [](const auto & info) { return std::string(info.param.name); });

// The encoder with the Q bias folded into the position biases gives torch's output of the unfused weights.
TEST(CohereGraphs, FusedEncoderMatchesTorch) {
    const Model l = load(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const ch::CohereModel & m = l.get();
    const std::vector<float> pcm = f32_file(kit_dir(kFamily) + "/audio_a.f32");
    std::vector<float> mel;
    int n_mels = 0, n_frames = 0;
    ASSERT_EQ(m.mel->compute(pcm.data(), static_cast<int>(pcm.size()), mel, n_mels, n_frames, 0), 0);
    ggml_context * ctx = ggml_init({8u << 20, nullptr, true});
    const ch::EncoderGraph e = ch::build_encoder_graph(ctx, m, n_frames, GGML_TYPE_F32, true);
    ASSERT_NE(e.graph, nullptr);
    std::vector<ggml_backend *> backends = m.weights.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, e.graph));
    ggml_backend_tensor_set(e.mel_in, mel.data(), 0, ggml_nbytes(e.mel_in));
    const int64_t P = e.pos_emb_in->ne[1];
    const std::vector<float> table = fastconformer::rel_pos_table(m.hp.encoder_d_model, {P, (P + 1) / 2 - 1});
    ggml_backend_tensor_set(e.pos_emb_in, table.data(), 0, ggml_nbytes(e.pos_emb_in));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, e.graph), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(e.output)));
    ggml_backend_tensor_get(e.output, out.data(), 0, out.size() * sizeof(float));
    EXPECT_EQ(e.output->ne[1], golden(kFamily)["t_enc"].get<int>());
    EXPECT_LE(rel_error(out, f32_file(kit_dir(kFamily) + "/encoder_out.f32")), 1e-4);
    ggml_backend_sched_free(sched);
    ggml_free(ctx);

    LogCapture log;
    ggml_context * small = ggml_init({1u << 20, nullptr, true});
    EXPECT_EQ(ch::build_encoder_graph(small, m, 0, GGML_TYPE_COUNT, true).graph, nullptr);
    EXPECT_TRUE(log.has("cohere encoder: invalid arg")) << log.dump();
    ggml_free(small);
}

}  // namespace
}  // namespace harkwell::family_test

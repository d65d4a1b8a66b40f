// Moonshine on the kit's tiny model: load, every refusal of a damaged file, the stem and rotary geometry, and
// the encoder and first decoder step against torch.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "models/moonshine/moonshine.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::moonshine_test {
namespace {

namespace ms = harkwell::moonshine;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

const std::string kFamily = "moonshine";
// Prefix of the family's own keys. Keys outside it, such as stt.variant and the stt.frontend ones,
// are written out in full in the edits below.
const std::string kKey = "stt.moonshine.";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Called with a name and an editing callback, it gives back the path of a changed copy of the tiny
// model. It stands after kFamily because tiny_model reads that string, and globals in one source
// file are initialised in the order they are written.
const EditedModels edited{tiny_model, "moonshine_"};

// Gives the path of a tiny model whose weight matrices are stored as the given type. The type name
// goes into the copy's name, so the f16 and q8_0 copies do not collide.
std::string converted(ggml_type type) {
    return edited(std::string("as_") + ggml_type_name(type), [&](GgufEdit & e) {
        e.retype_if([&](const std::string & name, const ggml_tensor * t) {
            // One-dimensional tensors have ne[1] == 1 and keep their type, and so do the stem's
            // tensors, picked out by their name prefix.
            const bool matrix = t->ne[1] > 1 && name.rfind("enc.conv.", 0) != 0;
            // Q8_0 packs a row in blocks of 32 values, so a row length must be a multiple of 32: a
            // row of 64 is converted, a row of 48 stays as it was. F16 has no such limit.
            return matrix && (type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
        }, type);
    });
}

// Both casts are unchecked and dereference the handle at once, so a test must first assert that
// the load succeeded and may use them only on a Moonshine file.
const ms::MoonshineModel & model_of(const Loaded & l) { return static_cast<const ms::MoonshineModel &>(*l.model); }
ms::MoonshineSession & session_of(const Loaded & l) { return static_cast<ms::MoonshineSession &>(*l.session); }

TEST(MoonshineLoad, TinyModelPublishesItsCapabilities) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "moonshine");
    EXPECT_EQ(l.model->variant, "moonshine-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 0);
    // Each decoder position stands for 250 ms of audio, so 64 positions give 16000 ms. The edited
    // model below has 448 positions and gives 448 * 250 = 112000 ms.
    EXPECT_EQ(caps.max_audio_ms, 64 * 250);
    const ms::MoonshineHParams & hp = model_of(l).hp;
    EXPECT_EQ(hp.encoder.n_kv_heads, hp.encoder.n_heads) << "absent: the head count";
    EXPECT_FLOAT_EQ(hp.partial_rotary_factor, 0.9f);
    // The last entry equals the encoder width of 32. The "channels" case below ends in 64 against
    // the same width and is refused.
    EXPECT_EQ(hp.conv_stem.channels, (std::vector<int32_t>{32, 48, 32}));
    const auto & s = session_of(l);
    EXPECT_TRUE(s.flash_encoder);
    EXPECT_TRUE(s.flash_decoder);

    // One edited copy carries several independent changes, all of them valid: a missing variant
    // falls back to the family name, and a rotary factor of exactly 1 is the closed end of the
    // accepted range (0, 1].
    Loaded d(edited("defaults", [](GgufEdit & e) {
        e.remove("stt.variant");
        e.u32(kKey + "decoder.max_position_embeddings", 448);
        e.f32(kKey + "partial_rotary_factor", 1.0f);
        // Arrays of i32 read the same as u32.
        e.i32_array(kKey + "conv_stem.strides", {4, 2, 2});
    }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "moonshine");
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(d.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.max_audio_ms, 112000);
    EXPECT_EQ(model_of(d).hp.conv_stem.strides, (std::vector<int32_t>{4, 2, 2}));
}

// One damaged file and the complaint expected from the loader. The name labels the edited copy and
// also becomes the gtest case name, so it must be unique and hold only letters, digits and
// underscores.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    // Text that must appear in the log. Several entries stop before the end of the loader's
    // sentence, so they pin the key and the bad value but not the wording after them.
    const char * message;
};

class MoonshineRefusal : public ::testing::TestWithParam<Refusal> {};

// The log capture starts after the edited copy is written and before the load, so it holds the
// loader's own complaint. The status alone would not do, since every case expects the same one;
// the message proves that the intended check fired and not an earlier one. The handle must stay
// null, which leaves nothing to free.
TEST_P(MoonshineRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Each case changes one key or tensor and leaves the rest valid, so the load gets as far as the
// check it aims at. NaN has its own rotary case because every ordered comparison with it is false:
// a test for "<= 0 or > 1" would let it through. The "conv_shape" case raises a kernel size from 7
// to 9 in the key alone; 9 is a legal size, so the conflict shows only when the stored tensor's
// shape is compared.
INSTANTIATE_TEST_SUITE_P(
    Load, MoonshineRefusal,
    ::testing::Values(
        Refusal{"channels", [](GgufEdit & e) { e.u32_array(kKey + "conv_stem.channels", {32, 64, 64}); },
                "moonshine: conv stem channels [32, 64, 64] disagree with enc_d_model=32"},
        Refusal{"four_kernels", [](GgufEdit & e) { e.u32_array(kKey + "conv_stem.kernel_sizes", {7, 3, 3, 3}); },
                "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=4, strides=3)"},
        Refusal{"stride_zero", [](GgufEdit & e) { e.u32_array(kKey + "conv_stem.strides", {4, 0, 2}); },
                "moonshine: conv stem kernel_sizes [7, 3, 3] and strides [4, 0, 2] must be >= 1"},
        Refusal{"kernel_negative", [](GgufEdit & e) { e.i32_array(kKey + "conv_stem.kernel_sizes", {7, -3, 3}); },
                "moonshine: conv stem kernel_sizes [7, -3, 3] and strides [4, 2, 2] must be >= 1"},
        Refusal{"stem_not_array", [](GgufEdit & e) { e.u32(kKey + "conv_stem.strides", 2); },
                "moonshine: KV stt.moonshine.conv_stem.strides is not an array"},
        Refusal{"stem_missing", [](GgufEdit & e) { e.remove(kKey + "conv_stem.channels"); },
                "moonshine: missing required KV stt.moonshine.conv_stem.channels"},
        Refusal{"rotary_zero", [](GgufEdit & e) { e.f32(kKey + "partial_rotary_factor", 0.0f); },
                "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        Refusal{"rotary_big", [](GgufEdit & e) { e.f32(kKey + "partial_rotary_factor", 1.5f); },
                "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        Refusal{"rotary_nan", [](GgufEdit & e) { e.f32(kKey + "partial_rotary_factor", std::nanf("")); },
                "moonshine: invalid partial_rotary_factor=nan"},
        Refusal{"kv_heads_string", [](GgufEdit & e) { e.str(kKey + "encoder.n_kv_heads", "4"); },
                "moonshine: KV stt.moonshine.encoder.n_kv_heads has wrong type"},
        Refusal{"untied", [](GgufEdit & e) { e.boolean(kKey + "decoder.tie_word_embeddings", false); },
                "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported"},
        Refusal{"attn_bias", [](GgufEdit & e) { e.boolean(kKey + "attention_bias", true); },
                "moonshine: stt.moonshine.attention_bias=true is not supported"},
        Refusal{"widths", [](GgufEdit & e) { e.u32(kKey + "decoder.d_model", 64); },
                "moonshine: encoder d_model (32) != decoder d_model (64); cross-attn would mismatch"},
        Refusal{"heads", [](GgufEdit & e) { e.u32(kKey + "encoder.n_heads", 5); },
                "moonshine: enc d_model (32) not divisible by n_heads (5)"},
        Refusal{"zero_positions", [](GgufEdit & e) { e.u32(kKey + "decoder.max_position_embeddings", 0); },
                "moonshine: decoder hparams must be positive"},
        Refusal{"relu", [](GgufEdit & e) { e.str(kKey + "encoder.activation", "relu"); },
                "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        Refusal{"frontend", [](GgufEdit & e) { e.str("stt.frontend.type", "mel"); },
                "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        Refusal{"rate", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 8000); },
                "moonshine: KV \"stt.frontend.sample_rate\" = 8000, but the front end computes features of 16000 Hz audio"},
        Refusal{"groups", [](GgufEdit & e) { e.u32(kKey + "conv_stem.groupnorm_num_groups", 2); },
                "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        Refusal{"no_eos", [](GgufEdit & e) { e.remove(kKey + "eos_token_id"); },
                "moonshine: required KV \"stt.moonshine.eos_token_id\" missing or wrong type"},
        Refusal{"start_past_vocab", [](GgufEdit & e) { e.u32(kKey + "decoder_start_token_id", 100000); },
                "moonshine: decoder_start_token_id (100000) and eos_token_id"},
        Refusal{"head_pad", [](GgufEdit & e) { e.u32(kKey + "pad_head_dim_to_multiple_of", 1u << 30); },
                "moonshine: stt.moonshine.pad_head_dim_to_multiple_of=1073741824 out of range (0..1024)"},
        Refusal{"layers_past_file", [](GgufEdit & e) { e.u32(kKey + "decoder.n_layers", 100000000u); },
                "moonshine: n_layers (encoder 2, decoder 100000000) exceeds the"},
        Refusal{"missing_tensor", [](GgufEdit & e) { e.drop("dec.blocks.1.cross_attn.v.weight"); },
                "moonshine: missing tensor \"dec.blocks.1.cross_attn.v.weight\""},
        Refusal{"conv_shape", [](GgufEdit & e) { e.u32_array(kKey + "conv_stem.kernel_sizes", {9, 3, 3}); },
                "moonshine: tensor \"enc.conv.0.weight\" shape mismatch"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(MoonshineGeometry, FramesRotaryDimsAndStepWidths) {
    ms::MoonshineHParams hp;
    hp.conv_stem.kernel_sizes = {5, 3, 3};
    hp.conv_stem.strides = {2, 2, 2};
    // Each layer turns n into (n - kernel) / stride + 1, rounded down, or into nothing when n is
    // below the kernel. 17 is the shortest input that leaves a frame here: 17 gives 7, 3, 1, while
    // 16 gives 6, then 2, which is less than the last kernel of 3.
    struct Frames {
        int64_t n;
        int32_t t;
    };
    // 100 samples: L1 48, L2 23, T 11. 8 samples: L1 2 < 3. Shorter than the first kernel: nothing.
    for (const Frames & f : {Frames{100, 11}, Frames{8, 0}, Frames{4, 0}, Frames{0, 0}, Frames{17, 1}, Frames{16, 0}})
        EXPECT_EQ(ms::encoder_frames(hp, f.n), f.t) << f.n;

    // The rotated part of a head is head size times factor, rounded down to an even number because
    // rotary embedding turns values in pairs. 8 * 0.9 = 7.2 gives 6, 64 * 0.62 = 39.68 gives 38,
    // and 8 * 0.1 = 0.8 gives 0, so no rotation at all.
    struct Rot {
        int32_t hd;
        float factor;
        int32_t n;
    };
    for (const Rot & r : {Rot{8, 0.9f, 6}, Rot{8, 1.0f, 8}, Rot{64, 0.62f, 38}, Rot{8, 0.1f, 0}, Rot{52, 0.62f, 32}})
        EXPECT_EQ(ms::rotary_dims(r.hd, r.factor), r.n) << r.hd << " x " << r.factor;

    // The expected widths are the smallest power of two that holds the capacity, with a floor of
    // 64: 65 goes up to 128 and 448 to 512, while an exact power such as 4096 stays as it is.
    for (auto [cap, w] : {std::pair<int64_t, int32_t>{1, 64}, {64, 64}, {65, 128}, {448, 512}, {4096, 4096}})
        EXPECT_EQ(ms::step_width(cap), w) << cap;

    // Only one leading space goes: two spaces leave one, and text without a space, or empty text,
    // comes back unchanged.
    for (auto [in, out] : {std::pair<const char *, const char *>{" hello", "hello"}, {"  two", " two"}, {"x", "x"},
                           {"", ""}})
        EXPECT_EQ(ms::strip_one_space(in), out) << "'" << in << "'";
}

// The encoder's scores grow with the square of the frames the stem leaves: strides of 1 make ten seconds 2e11
// scores, minutes of work. Such a run is refused by its length (17) before the stem runs; one second of it
// still fits, and a file whose sizes do not fit even one second is refused as the file's fault (4).
TEST(MoonshineBudget, EncoderScoresAndDecoderPositionsAreBoundedByTheAudio) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // Copied by value, so the variants below can change sizes without touching the loaded model.
    const ms::MoonshineHParams kit = model_of(l).hp;
    ms::MoonshineHParams dense = kit;
    // With kernels 7, 3, 3, ten seconds (160000 samples) leave 159990 frames at strides of 1 but
    // only 9999 at the kit's 4, 2, 2. That is 16 times the frames and about 256 times the scores.
    dense.conv_stem.strides = {1, 1, 1};
    ms::MoonshineHParams positions = kit;
    // Too many positions even for one second of audio, so the refusal blames the file and not the
    // length of the input.
    positions.decoder.max_position_embeddings = 10000000;
    struct Case {
        const char * name;
        const ms::MoonshineHParams * hp;
        int64_t seconds, lanes;
        harkwell_status want;
        const char * key;  // named by the refusal
    };
    const Case cases[] = {
        {"the kit over ten seconds", &kit, 10, 1, HARKWELL_OK, nullptr},
        {"the kit, eight lanes over its 16 s", &kit, 16, 8, HARKWELL_OK, nullptr},
        {"strides of 1 over ten seconds", &dense, 10, 1, HARKWELL_ERR_INPUT_TOO_LONG, "stt.moonshine.conv_stem.strides"},
        {"strides of 1 over one second", &dense, 1, 1, HARKWELL_OK, nullptr},
        {"1e7 positions", &positions, 1, 1, HARKWELL_ERR_GGUF_LOAD, "stt.moonshine.decoder.max_position_embeddings"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        // The budget is worked out from the sizes, the sample count and the lanes alone, so no
        // audio or graph is needed and the costly cases return at once.
        EXPECT_EQ(ms::check_run_budget(*c.hp, c.seconds * 16000, c.lanes), c.want) << c.name << "\n" << log.dump();
        if (c.key != nullptr) {
            EXPECT_TRUE(log.has(c.key)) << c.name << "\n" << log.dump();
        }
    }

    // Strides do not enter the shape of any stored tensor, so this file loads normally and the
    // refusal has to come from the run.
    Loaded d(edited("strides_1", [](GgufEdit & e) { e.u32_array(kKey + "conv_stem.strides", {1, 1, 1}); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    // Ten seconds at 16 kHz. The strides are the only change from the kit, for which the table
    // above accepts the same length, so they alone cause the refusal.
    const std::vector<float> ten(160000, 0.01f);
    LogCapture log;
    EXPECT_EQ(harkwell_run(d.session, ten.data(), static_cast<int32_t>(ten.size()), nullptr), HARKWELL_ERR_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has("max_audio_ms")) << log.dump();
}

TEST(MoonshineGraphs, ShortAudioAndOversizedGraphsAreRefused) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    auto & s = session_of(l);
    // The last field is no_alloc: the context holds only tensor and graph descriptions, and its 4
    // MiB never has to fit tensor data. These builds are inspected but not computed.
    ggml_context * ctx = ggml_init({4u << 20, nullptr, true});
    // One capture spans the whole test and keeps earlier lines, so each expected message has to
    // differ from those before it.
    LogCapture log;
    // kernels 7, 3, 3 strides 4, 2, 2: 30 samples give L1 6, L2 2 < 3; 31 give 7, 3 and one frame.
    EXPECT_EQ(ms::build_encoder_graph(ctx, m.w, m.hp, 30, true).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine encoder: input too short (n_samples=30 produces T_enc<=0)")) << log.dump();
    const ms::EncoderBuild one_frame = ms::build_encoder_graph(ctx, m.w, m.hp, 31, true);
    EXPECT_NE(one_frame.graph, nullptr);
    EXPECT_EQ(one_frame.t_enc, 1);
    // A cache of 16 decoder positions and 5 encoder frames. The graph builders below are checked
    // against these sizes.
    ASSERT_TRUE(ms::kv_cache_init(s.kv, m.backend, 16, 5, 32, 2, GGML_TYPE_F32));
    // One new token after 16 cached ones needs 17 positions, one more than the cache has. With 3
    // cached, as in the next build, it needs 4 and fits.
    EXPECT_EQ(ms::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, 16, 5, true, true}).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine decoder_kv: n_kv=17 exceeds n_ctx=16")) << log.dump();
    const ms::DecoderBuild one = ms::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, 3, 5, true, true});
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr) << "one token has no mask";
    EXPECT_EQ(one.dump_token_emb, nullptr) << "dumps only at n_past 0";
    EXPECT_NE(ggml_get_tensor(ctx, "dec.block.1.out"), nullptr);
    EXPECT_EQ(ms::build_step_graph(ctx, m.w, m.hp, s.kv, 32, 5, true).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine step: max_n_kv=32 exceeds kv_cache.n_ctx=16")) << log.dump();
    // 16 positions fit the cache, so the refusal comes from the last field, which turns flash
    // attention off.
    EXPECT_EQ(ms::build_step_graph_batched(ctx, m.w, m.hp, s.kv, {16, 5, 1, false}).graph, nullptr);
    EXPECT_TRUE(log.has("moonshine step(batched): requires flash path")) << log.dump();
    // The cache already holds a buffer from the call above. A failed init must still leave it with
    // a null buffer, so that nobody goes on using the old one under the new settings.
    EXPECT_FALSE(ms::kv_cache_init(s.kv, m.backend, 16, 5, 32, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has("moonshine kv_cache: unsupported kv_type=8 (only F16/F32)")) << log.dump();
    EXPECT_EQ(s.kv.buffer, nullptr);
    ggml_free(ctx);
}

// The first decoder step (log-probabilities of every token after the start token) over the cache a run left.
std::vector<float> first_step_logprobs(Loaded & l) {
    const auto & m = model_of(l);
    auto & s = session_of(l);
    ggml_context * ctx = ggml_init({4u << 20, nullptr, true});
    // One token with nothing before it. The encoder length and the cache come from the session, so
    // a successful harkwell_run on that same session must come first.
    const ms::DecoderBuild b = ms::build_decoder_graph_kv(ctx, m.w, m.hp, s.kv, {1, 0, s.t_enc, false, true});
    // Stays empty if the graph cannot be built, allocated or computed; this helper reports no
    // failure in any other way.
    std::vector<float> out;
    // A copy, because the scheduler takes a pointer to non-const handles and the model is const
    // here.
    std::vector<ggml_backend *> backends = m.weights.plan.backends;
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 16384, false, true);
    // The context was made with no_alloc, so the graph's inputs have no memory until the scheduler
    // allocates it. Setting them any earlier would write nowhere.
    if (b.graph != nullptr && ggml_backend_sched_alloc_graph(sched, b.graph)) {
        const int32_t tok = m.hp.decoder_start_token_id, pos = 0;
        ggml_backend_tensor_set(b.token_ids, &tok, 0, sizeof tok);
        ggml_backend_tensor_set(b.pos_ids, &pos, 0, sizeof pos);
        if (ggml_backend_sched_graph_compute(sched, b.graph) == GGML_STATUS_SUCCESS) {
            out.resize(static_cast<size_t>(ggml_nelements(b.output)));
            // The output lives in the scheduler's buffers, so it must be copied out before the
            // scheduler is freed below.
            ggml_backend_tensor_get(b.output, out.data(), 0, out.size() * sizeof(float));
        }
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    return out;
}

TEST(MoonshineGraphs, EncoderAndFirstStepMatchTorch) {
    const auto g = golden(kFamily);
    const std::vector<float> a = audio("audio_a.f32");
    // One stored form of the same model, with the largest relative error allowed against its torch
    // reference.
    struct Variant {
        std::string name;
        std::string path;
        double tol;
        std::string reference;  // the torch run over these stored values
    };
    // The f16 copy is held to the f32 reference with a looser bound. The q8_0 copy has its own
    // reference files, so its bound measures the arithmetic and not the loss from quantising the
    // weights.
    const Variant variants[] = {
        {"f32", tiny_model(), 1e-4, ""},
        // Heads widened to 16 inside attention only: the same values.
        {"head_pad", edited("head_pad", [](GgufEdit & e) { e.u32(kKey + "pad_head_dim_to_multiple_of", 16); }), 1e-4,
         ""},
        {"f16", converted(GGML_TYPE_F16), 1e-2, ""},
        {"q8_0", converted(GGML_TYPE_Q8_0), 1e-2, "_q8_0"},
    };
    for (const Variant & v : variants) {
        // An empty suffix picks encoder_out.f32, and "_q8_0" picks encoder_out_q8_0.f32.
        const std::vector<float> enc = f32_file(kit_dir(kFamily) + "/encoder_out" + v.reference + ".f32");
        const std::vector<float> first = f32_file(kit_dir(kFamily) + "/first_logprobs" + v.reference + ".f32");
        Loaded l(v.path);
        ASSERT_EQ(l.status, HARKWELL_OK) << v.name;
        // The run fills the session's encoder output, frame count and cache, which all the checks
        // below read, so a failure here ends the test.
        ASSERT_EQ(harkwell_run(l.session, a.data(), static_cast<int32_t>(a.size()), nullptr), HARKWELL_OK) << v.name;
        auto & s = session_of(l);
        EXPECT_EQ(s.t_enc, g["t_enc"].get<int>()) << v.name;
        EXPECT_LE(rel_error(s.enc_out, enc), v.tol) << v.name;
        // Comes last because it computes over the session's cache. Each variant loads its own
        // model and session, so nothing carries over to the next one.
        EXPECT_LE(rel_error(first_step_logprobs(l), first), v.tol) << v.name;
    }
}

}  // namespace
}  // namespace harkwell::family_test::moonshine_test

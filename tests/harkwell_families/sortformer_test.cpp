// Sortformer on the kit's tiny model: load and its refusals, the folded batch norms, the run extension, the
// stream parameters, the host logic against the kit's numpy port, the streaming core against torch (regular,
// buffered, single chunk = whole utterance), speaker segments and the run through both public roads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>

#include "core/backend.h"
#include "family_fixture.h"
#include "family_helpers.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/sortformer/sortformer.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"

namespace harkwell::family_test::sortformer_test {
namespace {

namespace sf = harkwell::sortformer;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Checks speaker diarization on the tiny Sortformer model at three depths. The host logic, that is
// the speaker cache, the FIFO, the scores and the position table, is driven with hand-made or
// stored states and needs no model. Core then runs the streaming loop on stored mel features, and
// its results are read from the scratch state it keeps between calls. The last tests send audio
// through the C API and the C++ binding and look at speaker segments only, since this model yields
// no text. Probabilities and embeddings lie frame by frame throughout, so speaker s of frame t is
// at t * S + s.
const std::string kFamily = "sortformer";

std::string tiny_model() { return kit_dir(kFamily) + "/tiny_f32.gguf"; }
std::vector<float> kit_f32(const std::string & name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Reads kFamily through tiny_model, so both must stay above it.
const EditedModels edited{tiny_model, "sortformer_"};

// An unchecked cast through a pointer that must not be null; assert the load status first.
const sf::SortformerModel & model_of(const Loaded & l) { return static_cast<const sf::SortformerModel &>(*l.model); }

// Converts stored numbers to float. Several checks below compare with a tolerance of zero, so the
// kit has to write its numbers with enough digits to give back the same float.
std::vector<float> floats(const nlohmann::json & j) { return j.get<std::vector<float>>(); }

// Sets an environment variable for one scope.
class EnvVar {
public:
    // An existing value is overwritten. Only the pointer to the name is kept, so the name must
    // outlive the object, as a string literal does.
    EnvVar(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    // Removes the variable and does not bring back a value it had before, so two objects for the
    // same name must not be nested.
    ~EnvVar() { unsetenv(name_); }
    // A copy would unset the variable when the copy dies, while the original scope still counts on
    // it.
    EnvVar(const EnvVar &) = delete;
    EnvVar & operator=(const EnvVar &) = delete;

private:
    const char * name_;
};

// Compares the largest absolute difference with atol, where 0 asks for equal values. The size
// assertion returns from this helper and not from the calling test, which goes on with its next
// check.
void expect_close(const std::vector<float> & got, const std::vector<float> & want, float atol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float worst = 0.0f;
    for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::fabs(got[i] - want[i]));
    EXPECT_LE(worst, atol) << what;
}

// Maps the kit's short names to the stream parameters. Every key has to be present, as a const
// json object cannot create a missing one. Fields not listed, such as sil_frames_per_speaker, keep
// the defaults of the struct.
sf::SortformerStreamParams params_of(const nlohmann::json & p) {
    sf::SortformerStreamParams s;
    s.chunk_len = p["chunk_len"];
    s.chunk_left_context = p["lc"];
    s.chunk_right_context = p["rc"];
    s.fifo_len = p["fifo_len"];
    s.spkcache_len = p["spkcache_len"];
    s.spkcache_update_period = p["update_period"];
    s.first_chunk_frames = p["first_chunk"];
    s.chunk_overlap_frames = p["overlap"];
    s.drop_leading_frames = p["drop"];
    return s;
}

// The streaming core over the kit's mel features with one of the model's sessions.
struct Core {
    explicit Core(const std::string & path = tiny_model()) : l(path) {
        // After a failed load there are no backends to schedule on. The scheduler stays null, and
        // the test stops at its own status assertion.
        if (l.status != HARKWELL_OK) return;
        const auto & m = model_of(l);
        // A local copy, because ggml wants a pointer to a mutable array and the model is const
        // here.
        std::vector<ggml_backend *> list = m.weights.plan.backends;
        sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
    }
    // A destructor's body runs before the members are destroyed, so the scheduler goes while l,
    // whose backends it uses, still exists.
    ~Core() { harkwell::safe_sched_free(sched); }
    // An empty mel vector is passed as null, which is how a test asks for the missing-input
    // refusal; n_mels and N are passed on as given. The result is left in scratch and not
    // returned.
    harkwell_status run(const sf::SortformerStreamParams & p, const std::vector<float> & mel, int32_t n_mels,
                        int32_t N, harkwell_session * session = nullptr) {
        const auto & m = model_of(l);
        return sf::run_diar_streaming_core(scratch, m.hp, m.conf, m.w, m.backend_name.c_str(), sched, 2, p,
                                           mel.empty() ? nullptr : mel.data(), n_mels, N, session);
    }
    Loaded l;
    ggml_backend_sched * sched = nullptr;
    // Reused by every run of the same Core. The tests that run several times rely on each run
    // starting from a fresh state, since they check absolute frame counts.
    sf::DiarStreamScratch scratch;
};

// ---------------------------------------------------------------- load

TEST(SortformerLoad, TinyModelLoadsWithItsCapabilities) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "sortformer");
    EXPECT_EQ(l.model->variant, "sortformer-test");
    EXPECT_TRUE(harkwell_model_supports(l.model, HARKWELL_FEATURE_DIARIZATION));
    EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_NONE);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.n_languages, 0);
    const auto & m = model_of(l);
    EXPECT_EQ(m.frontend->config().window, "hann_symmetric") << "the file names \"hann\"";
    EXPECT_EQ(m.frontend->config().pad_mode, "constant");
    EXPECT_TRUE(m.frontend->config().ceil_frame_count);
    EXPECT_EQ(m.w.tf_blocks.size(), 2u);
    EXPECT_EQ(m.conf.blocks.size(), 2u);

    // A file without the variant key still loads and takes a default name.
    Loaded d(edited("no_variant", [](GgufEdit & e) { e.remove("stt.variant"); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "diar_streaming_sortformer_4spk-v2.1");
    // The key itself is allowed as long as it says false; the pre_ln entry of the refusal table
    // covers true.
    Loaded pre(edited("pre_ln_false", [](GgufEdit & e) { e.boolean("stt.sortformer.transformer.pre_ln", false); }));
    EXPECT_EQ(pre.status, HARKWELL_OK);
}

// One damaged file and a text its refusal has to log. The name also serves as the file name and
// the test suffix, so it must be unique and free of punctuation.
struct Refusal {
    const char * name;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class SortformerRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(SortformerRefusal, DamagedFileIsRefusedWithFourAndNamed) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.name, r.edit);
    // Opened before the load so that the refusal's message is caught.
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << log.dump();
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << log.dump();
}

// Zero heads must be caught before the divisibility test, as a remainder by zero is undefined.
// 0xFFFFFFFF becomes -1 in a signed 32-bit field, which covers the layer count and the FIFO
// length. The pre_ln key stored as a number is refused even though its 0 could be read as false.
// In weights_before_biases two tensors are gone and the message names the weight, although the
// bias belongs to an earlier part of the block: weights are looked up first. Shapes are printed in
// ggml's order, row length first.
const Refusal kRefusals[] = {
    {"missing_key", [](GgufEdit & e) { e.remove("stt.sortformer.encoder.d_ff"); }, "stt.sortformer.encoder.d_ff"},
    {"key_wrong_type", [](GgufEdit & e) { e.str("stt.sortformer.max_speakers", "4"); }, "stt.sortformer.max_speakers"},
    {"max_speakers_zero", [](GgufEdit & e) { e.u32("stt.sortformer.max_speakers", 0); }, "stt.sortformer.max_speakers"},
    {"enc_heads_zero", [](GgufEdit & e) { e.u32("stt.sortformer.encoder.n_heads", 0); }, "stt.sortformer.encoder.n_heads"},
    {"enc_heads_odd", [](GgufEdit & e) { e.u32("stt.sortformer.encoder.n_heads", 3); }, "not divisible by encoder n_heads 3"},
    {"sample_rate_zero", [](GgufEdit & e) { e.u32("stt.frontend.sample_rate", 0); }, "stt.frontend.sample_rate"},
    {"tf_heads_indivisible", [](GgufEdit & e) { e.u32("stt.sortformer.transformer.n_heads", 5); },
     "tf_d_model 16 not divisible by tf_n_heads 5"},
    {"tf_heads_zero", [](GgufEdit & e) { e.u32("stt.sortformer.transformer.n_heads", 0); },
     "tf_d_model 16 not divisible by tf_n_heads 0"},
    {"pre_ln", [](GgufEdit & e) { e.boolean("stt.sortformer.transformer.pre_ln", true); }, "post-LN only"},
    {"pre_ln_wrong_type", [](GgufEdit & e) { e.u32("stt.sortformer.transformer.pre_ln", 0); },
     "stt.sortformer.transformer.pre_ln"},
    {"subsampling", [](GgufEdit & e) { e.u32("stt.sortformer.encoder.subsampling_factor", 4); },
     "stt.sortformer.encoder.subsampling_factor"},
    {"huge_layers", [](GgufEdit & e) { e.u32("stt.sortformer.transformer.n_layers", 0xFFFFFFFFu); },
     "stt.sortformer.transformer.n_layers"},
    // The streaming core reads the last encoder layer's output: none would leave a tensor without a buffer.
    {"no_encoder_layers", [](GgufEdit & e) { e.u32("stt.sortformer.encoder.n_layers", 0); },
     "stt.sortformer.encoder.n_layers = 0"},
    {"hop_of_one_sample", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 1); }, "hop_length=1"},
    {"window_over_fft", [](GgufEdit & e) { e.u32("stt.frontend.win_length", 1024); }, "stt.frontend.win_length"},
    {"hop_zero", [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); }, "stt.frontend.hop_length"},
    {"negative_fifo", [](GgufEdit & e) { e.u32("stt.sortformer.stream.fifo_len", 0xFFFFFFFFu); },
     "stt.sortformer.stream.fifo_len"},
    {"weights_before_biases",
     [](GgufEdit & e) { e.drop("enc.blocks.0.ff1.linear1.bias").drop("enc.blocks.0.norm_ff2.weight"); },
     "enc.blocks.0.norm_ff2.weight"},
    {"spk_head_shape", [](GgufEdit & e) { e.replace("diar.spk_head.weight", GGML_TYPE_F32, {16, 4}); },
     "tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"},
    {"missing_tf_tensor", [](GgufEdit & e) { e.drop("tf.blocks.1.ff.out.bias"); },
     "sortformer: missing tensor tf.blocks.1.ff.out.bias"},
    {"bias_rank", [](GgufEdit & e) { e.replace("diar.fc1.bias", GGML_TYPE_F32, {16, 2}); }, "diar.fc1.bias"},
    {"bn_var_type", [](GgufEdit & e) { e.retype("enc.blocks.1.conv.bn.running_var", GGML_TYPE_F16); },
     "enc.blocks.1.conv.bn.running_var"},
};

INSTANTIATE_TEST_SUITE_P(Table, SortformerRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto & info) { return std::string(info.param.name); });

// At inference a batch norm is (x - mean) / sqrt(var + eps) * w + b, which equals x * scale +
// shift with scale = w / sqrt(var + eps) and shift = b - mean * scale. With w 2, b 1, mean 3 and
// var 4 the scale is about 1 and the shift about -2. The test works both out again from the four
// stored tensors and compares them with what the loader wrote.
TEST(SortformerLoad, BatchNormsAreFoldedAtLoad) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    for (const fastconformer::Block & b : model_of(l).conf.blocks) {
        ASSERT_NE(b.view.bn_scale, nullptr);
        const int64_t D = ggml_nelements(b.bn_weight);
        std::vector<float> w(D), bias(D), mean(D), var(D), scale(D), shift(D);
        // Tensor data may live in a backend's buffer, so it is fetched through the backend call
        // and not read through a pointer.
        ggml_backend_tensor_get(b.bn_weight, w.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.bn_bias, bias.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.bn_mean, mean.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.bn_var, var.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.view.bn_scale, scale.data(), 0, D * sizeof(float));
        ggml_backend_tensor_get(b.view.bn_shift, shift.data(), 0, D * sizeof(float));
        for (int64_t i = 0; i < D; ++i) {
            // Computed in double, so that the rounding measured is the loader's. The 1e-5 must
            // equal the epsilon used in the fold.
            const double s = w[i] / std::sqrt(static_cast<double>(var[i]) + 1e-5);
            // The bound grows with the value, because a float's rounding error does, and the small
            // constant covers scales near zero.
            EXPECT_NEAR(scale[i], s, 1e-6 * std::fabs(s) + 1e-7);
            EXPECT_NEAR(shift[i], bias[i] - mean[i] * s, 1e-6);
        }
    }
}

// ---------------------------------------------------------------- run extension and parameters

TEST(SortformerRunParams, ExtensionIsPolicedBySlotKindSizeAndPreset) {
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // The extension belongs to the run slot alone: the same kind in the stream slot, another kind
    // in the run slot and a null model are all turned down.
    EXPECT_TRUE(sf::accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_SFST));
    EXPECT_FALSE(sf::accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, HARKWELL_EXT_SFST));
    EXPECT_FALSE(sf::accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_WHRN));
    EXPECT_FALSE(sf::accepts_ext_kind(nullptr, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_SFST));

    harkwell_run_params rp;
    harkwell_run_params_init(&rp);
    // Both absent parameters and parameters without an extension are valid; the preset is then the
    // default.
    EXPECT_EQ(sf::run_validate(l.session, nullptr), HARKWELL_OK);
    EXPECT_EQ(sf::run_validate(l.session, &rp), HARKWELL_OK);
    harkwell_sortformer_stream_ext ext;
    harkwell_sortformer_stream_ext_init(&ext);
    // The parameters hold a pointer to ext, so the loop below can change ext in place without
    // setting it again.
    rp.ext = &ext;
    // 24 bytes is the full size, and both 20 and 12 are reported as a size error. Presets run from
    // 0 to 3, so 4 and -1 fall just outside on either side. An extension of another kind is an
    // argument error even when its size fits.
    const struct {
        uint64_t size;
        uint32_t kind;
        int32_t preset;
        harkwell_status want;
    } cases[] = {
        {24, HARKWELL_EXT_SFST, 0, HARKWELL_OK},   {24, HARKWELL_EXT_SFST, 3, HARKWELL_OK},
        {24, HARKWELL_EXT_SFST, 4, HARKWELL_ERR_INVALID_ARGUMENT},
        {24, HARKWELL_EXT_SFST, -1, HARKWELL_ERR_INVALID_ARGUMENT},
        {20, HARKWELL_EXT_SFST, 0, HARKWELL_ERR_STRUCT_SIZE}, {12, HARKWELL_EXT_SFST, 0, HARKWELL_ERR_STRUCT_SIZE},
        {24, HARKWELL_EXT_PKST, 0, HARKWELL_ERR_INVALID_ARGUMENT},
    };
    for (const auto & c : cases) {
        ext.header.struct_size = c.size;
        ext.header.kind = c.kind;
        // The field is unsigned: -1 arrives as 4294967295 and must fail the upper bound, as there
        // is no negative value left to test for.
        ext.mode = static_cast<uint32_t>(c.preset);
        EXPECT_EQ(sf::run_validate(l.session, &rp), c.want) << c.size << " " << c.preset;
    }
}

TEST(SortformerStreamParams, PresetsEnvironmentAndIgnoredValues) {
    // Small values, unlike those of any preset, so each check shows whether a number came from the
    // model or from a preset.
    sf::SortformerHParams hp;
    hp.stream_chunk_len = 4;
    hp.stream_spkcache_len = 20;
    hp.stream_fifo_len = 6;
    hp.stream_spkcache_update_period = 4;
    // Preset 0 takes the model's own values and fills the contexts and the silence count from
    // defaults.
    sf::SortformerStreamParams p = sf::resolve_stream_params(hp, 0);
    EXPECT_EQ(p.chunk_len, 4);
    EXPECT_EQ(p.spkcache_len, 20);
    EXPECT_EQ(p.fifo_len, 6);
    EXPECT_EQ(p.spkcache_update_period, 4);
    EXPECT_EQ(p.chunk_left_context, 1);
    EXPECT_EQ(p.chunk_right_context, 1);
    EXPECT_EQ(p.sil_frames_per_speaker, 3);
    EXPECT_EQ(p.first_chunk_frames, 0);

    sf::SortformerHParams zero;  // no model values: 188 each, FIFO as stored
    // 9 is no known preset and acts like 0. A stored length of zero is replaced by 188 except for
    // the FIFO, where zero is a usable length meaning no FIFO.
    p = sf::resolve_stream_params(zero, 9);
    EXPECT_EQ(p.chunk_len, 188);
    EXPECT_EQ(p.spkcache_len, 188);
    EXPECT_EQ(p.spkcache_update_period, 188);
    EXPECT_EQ(p.fifo_len, 0);

    // A named preset replaces every length, so none of the model's 4, 20 and 6 may show through.
    p = sf::resolve_stream_params(hp, 2);
    EXPECT_EQ(p.chunk_len, 124);
    EXPECT_EQ(p.chunk_right_context, 1);
    EXPECT_EQ(p.fifo_len, 124);
    EXPECT_EQ(p.spkcache_update_period, 124);
    EXPECT_EQ(p.spkcache_len, 188);
    p = sf::resolve_stream_params(hp, 1);
    EXPECT_EQ(p.chunk_len, 340);
    EXPECT_EQ(p.chunk_right_context, 40);
    // Here the right context (7) is longer than the chunk (6), so no code may assume that a chunk
    // exceeds its context.
    p = sf::resolve_stream_params(hp, 3);
    EXPECT_EQ(p.chunk_len, 6);
    EXPECT_EQ(p.chunk_right_context, 7);
    EXPECT_EQ(p.spkcache_update_period, 144);
    {
        EnvVar preset("HARKWELL_SORTFORMER_STREAM_PRESET", "small");
        p = sf::resolve_stream_params(hp, 2);  // the variable overrides the extension's preset
        EXPECT_EQ(p.chunk_len, 20);
        EXPECT_EQ(p.chunk_right_context, 1);
        EXPECT_EQ(p.fifo_len, 10);
        EXPECT_EQ(p.spkcache_update_period, 20);
        EXPECT_EQ(p.spkcache_len, 24);
        EXPECT_EQ(p.chunk_left_context, 1);
    }
    {
        // An unknown preset name is ignored, and the choice falls back to the argument, here the
        // model's chunk of 4.
        EnvVar preset("HARKWELL_SORTFORMER_STREAM_PRESET", "tiny");
        EXPECT_EQ(sf::resolve_stream_params(hp, 0).chunk_len, 4);
    }
    {
        // The leading integer counts and the rest is dropped, so "12abc" gives 12.
        EnvVar chunk("HARKWELL_SORTFORMER_STREAM_CHUNK_LEN", "12abc");
        // Zero is valid for a context, though not for the chunk length, the cache or the update
        // period.
        EnvVar lc("HARKWELL_SORTFORMER_STREAM_LC", "0");
        EnvVar rc("HARKWELL_SORTFORMER_STREAM_RC", "x3");
        p = sf::resolve_stream_params(hp, 0);
        EXPECT_EQ(p.chunk_len, 12);
        EXPECT_EQ(p.chunk_left_context, 0);
        EXPECT_EQ(p.chunk_right_context, 1) << "no leading integer: ignored";
    }
    // Values that cannot work are ignored with a warning.
    const struct {
        const char * name;
        const char * value;
    } bad[] = {{"HARKWELL_SORTFORMER_STREAM_CHUNK_LEN", "0"},   {"HARKWELL_SORTFORMER_STREAM_SPKCACHE_LEN", "-4"},
               {"HARKWELL_SORTFORMER_STREAM_UPDATE_PERIOD", "0"}, {"HARKWELL_SORTFORMER_STREAM_FIFO_LEN", "-1"},
               {"HARKWELL_SORTFORMER_STREAM_LC", "-2"},          {"HARKWELL_SORTFORMER_STREAM_RC", "-1"}};
    for (const auto & b : bad) {
        LogCapture log;
        // Lives for one pass of the loop, so exactly one bad variable is set at a time. All six
        // results are checked each time, because a refused value must leave the other settings
        // alone too.
        EnvVar v(b.name, b.value);
        p = sf::resolve_stream_params(hp, 0);
        EXPECT_EQ(p.chunk_len, 4);
        EXPECT_EQ(p.spkcache_len, 20);
        EXPECT_EQ(p.spkcache_update_period, 4);
        EXPECT_EQ(p.fifo_len, 6);
        EXPECT_EQ(p.chunk_left_context, 1);
        EXPECT_EQ(p.chunk_right_context, 1);
        // The warning has to name the variable, or the user could not tell which setting was
        // dropped.
        EXPECT_TRUE(log.has(b.name)) << b.name;
    }
}

// ---------------------------------------------------------------- host logic against the numpy port

TEST(SortformerHostLogic, CompressionAndUpdateMatchThePortOnRandomStates) {
    const auto g = golden(kFamily);
    const int32_t S = g["S"], D = g["d_enc"];
    // Both kinds of stored case were made with the parameters of the regular mode, so they are
    // read once.
    sf::SortformerStreamParams p = params_of(g["modes"]["regular"]["params"]);
    int n_compress = 0, n_update = 0;
    for (const auto & c : g["host"]) {
        sf::SortformerStreamState st;
        const auto & in = c["input"];
        if (c["kind"] == "compress") {
            ++n_compress;
            st.spkcache = floats(in["cache"]);
            st.spkcache_preds = floats(in["cache_p"]);
            st.spkcache_frames = c["n"];
            // Compression scores the cached frames by their probabilities, so the state has to
            // declare them valid.
            st.spkcache_preds_valid = true;
            st.mean_sil_emb = floats(in["sil"]);
            sf::compress_spkcache(st, p, S, D);
            // The cache comes out with exactly spkcache_len frames, whatever it held before.
            EXPECT_EQ(st.spkcache_frames, p.spkcache_len);
            EXPECT_EQ(st.compress_calls, 1);
            // Frames are picked and copied, not computed, so they must match the port to the last
            // bit.
            expect_close(st.spkcache, floats(c["cache"]), 0.0f, "compressed embeddings");
            expect_close(st.spkcache_preds, floats(c["cache_p"]), 0.0f, "compressed probabilities");
            continue;
        }
        ++n_update;
        st.spkcache = floats(in["cache"]);
        st.spkcache_frames = in["e"];
        st.fifo = floats(in["fifo"]);
        st.fifo_frames = in["f"];
        // The kit gives no earlier FIFO probabilities. They are set to zeros of the matching size,
        // which keeps one row for each FIFO frame.
        st.fifo_preds.assign(static_cast<size_t>(st.fifo_frames) * S, 0.0f);
        st.mean_sil_emb = floats(in["sil"]);
        st.n_sil_frames = in["n_sil"];
        // A null entry means that the cache has no probabilities yet, so the valid flag stays
        // false. Setting it with an empty vector would break the pairing of the two.
        if (!in["cache_p"].is_null()) {
            st.spkcache_preds = floats(in["cache_p"]);
            st.spkcache_preds_valid = true;
        }
        const std::vector<float> emb = floats(in["emb"]), preds = floats(in["preds"]);
        // T counts the chunk's embedding rows and v the rows of probabilities. They are passed
        // separately because the probabilities also cover the cache and the FIFO that stand before
        // the chunk.
        const int32_t T = in["T"], v = static_cast<int32_t>(preds.size()) / S;
        sf::streaming_update_sync(st, p, S, D, emb.data(), T, preds.data(), v, in["lc"], in["rc"]);
        expect_close(st.spkcache, floats(c["cache"]), 0.0f, "cache");
        // The flag must still be false where the port has no probabilities after the update
        // either.
        if (c["cache_p"].is_null()) {
            EXPECT_FALSE(st.spkcache_preds_valid);
        } else {
            expect_close(st.spkcache_preds, floats(c["cache_p"]), 0.0f, "cache probabilities");
        }
        expect_close(st.fifo, floats(c["fifo"]), 0.0f, "fifo");
        expect_close(st.fifo_preds, floats(c["fifo_p"]), 0.0f, "fifo probabilities");
        // The one value that is computed, a running mean, so it alone gets a tolerance.
        expect_close(st.mean_sil_emb, floats(c["sil"]), 1e-6f, "mean silence");
        EXPECT_EQ(st.n_sil_frames, c["n_sil"].get<int64_t>());
        EXPECT_EQ(st.compress_calls, c["calls"].get<int>());
        expect_close(st.out_preds, floats(c["out"]), 0.0f, "output");
        // The frame counters and the vectors are kept separately; each vector must hold exactly
        // counter × D values, or later rows would be read from the wrong place.
        EXPECT_EQ(st.fifo_frames * D, static_cast<int32_t>(st.fifo.size()));
        EXPECT_EQ(st.spkcache_frames * D, static_cast<int32_t>(st.spkcache.size()));
    }
    // Without these counts an empty list, or a kind that is spelled differently, would pass
    // without testing anything.
    EXPECT_EQ(n_compress, 3);
    EXPECT_EQ(n_update, 3);
}

TEST(SortformerHostLogic, CompressionEdgeCases) {
    const int32_t S = 2, D = 3;
    sf::SortformerStreamParams p;
    p.spkcache_len = 7;  // 2 x 3 silence slots and one real one
    sf::SortformerStreamState st;
    // Eight frames for seven places, so one compression has to drop something.
    const int32_t n = 8;
    st.spkcache_frames = n;
    st.spkcache_preds_valid = true;
    st.spkcache_preds.assign(static_cast<size_t>(n) * S, 0.0f);
    // Each value tells its origin: frame t holds 10t, 10t + 1 and 10t + 2, so a row of 10, 11, 12
    // can only be frame 1.
    for (int32_t t = 0; t < n; ++t)
        for (int32_t d = 0; d < D; ++d) st.spkcache.push_back(static_cast<float>(10 * t + d));
    st.mean_sil_emb = {-1.0f, -2.0f, -3.0f};
    // Frame 1 for speaker 0 and frame 0 for speaker 1 score the same: the lower speaker wins the only slot.
    st.spkcache_preds[1 * S + 0] = 0.9f;
    // The two frames mirror each other, 0.9 against 0.1, so their scores are equal and only the
    // rule for ties decides.
    st.spkcache_preds[1 * S + 1] = 0.1f;
    st.spkcache_preds[0 * S + 0] = 0.1f;
    st.spkcache_preds[0 * S + 1] = 0.9f;
    sf::compress_spkcache(st, p, S, D);
    ASSERT_EQ(st.spkcache_frames, 7);
    EXPECT_EQ(st.compress_calls, 1);
    EXPECT_EQ((std::vector<float>(st.spkcache.begin(), st.spkcache.begin() + D)), (std::vector<float>{10, 11, 12}));
    // The probability has to travel with its embedding; a mismatch would put a speaker's
    // confidence on another frame.
    EXPECT_EQ(st.spkcache_preds[0], 0.9f);
    // The six silence slots hold the mean silence embedding and probability zero, so that later
    // passes do not take them for speech.
    for (int32_t i = 1; i < 7; ++i) {
        EXPECT_EQ(st.spkcache[static_cast<size_t>(i) * D], -1.0f) << i;
        EXPECT_EQ(st.spkcache_preds[static_cast<size_t>(i) * S], 0.0f) << i;
    }

    // Nothing above 0.5: every row the mean silence, every probability zero; the counter keeps counting.
    std::fill(st.spkcache_preds.begin(), st.spkcache_preds.end(), 0.5f);
    // The first compression left seven rows. An eighth is added to both vectors, and the counter
    // is raised by hand to match.
    st.spkcache.insert(st.spkcache.end(), {7, 7, 7});
    st.spkcache_preds.insert(st.spkcache_preds.end(), {0.3f, 0.2f});
    st.spkcache_frames = 8;
    sf::compress_spkcache(st, p, S, D);
    EXPECT_EQ(st.compress_calls, 2);
    // i % D picks the component of the mean that belongs at place i.
    for (size_t i = 0; i < st.spkcache.size(); ++i) EXPECT_EQ(st.spkcache[i], st.mean_sil_emb[i % D]);
    for (float v : st.spkcache_preds) EXPECT_EQ(v, 0.0f);

    // Real indices far past the old 99999 marker stay real (n + z) * S > 99999.
    sf::SortformerStreamParams big;
    // 30000 frames for 4 speakers make at least 120000 frame-speaker pairs, so the last speaker's
    // late frames have indices beyond 99999. If such an index were taken for a silence marker, the
    // frame would be lost.
    big.spkcache_len = 40;
    const int32_t S2 = 4, n2 = 30000;
    sf::SortformerStreamState large;
    large.spkcache_frames = n2;
    large.spkcache_preds_valid = true;
    large.spkcache_preds.assign(static_cast<size_t>(n2) * S2, 0.0f);
    // Embeddings of width 1 that hold the frame's own number, which a float stores exactly at this
    // size, so a kept frame can be recognized by its value.
    large.spkcache.assign(static_cast<size_t>(n2), 0.0f);
    for (int32_t t = 0; t < n2; ++t) large.spkcache[static_cast<size_t>(t)] = static_cast<float>(t);
    large.mean_sil_emb = {-1.0f};
    large.spkcache_preds[static_cast<size_t>(n2 - 5) * S2 + 3] = 0.95f;  // speaker 3, index > 99999
    sf::compress_spkcache(large, big, S2, 1);
    int real = 0;
    // Counts the rows that hold frame 29995; it must appear once, neither replaced by silence nor
    // repeated.
    for (float v : large.spkcache) real += v == static_cast<float>(n2 - 5) ? 1 : 0;
    EXPECT_EQ(real, 1) << "a real frame of the last speaker is kept";
}

TEST(SortformerHostLogic, BoostTopKAddsToEachSpeakersBestFrames) {
    const float ninf = -std::numeric_limits<float>::infinity();
    // Speaker 0 has the scores 1, 3, 3 and speaker 1 has 0, -inf, 2. The minus infinity marks a
    // frame that is ruled out for that speaker.
    std::vector<float> s = {1.0f, 0.0f, 3.0f, ninf, 3.0f, 2.0f};  // 3 frames x 2 speakers
    // Asking for zero frames leaves the scores unchanged, whatever the scale.
    sf::boost_topk_scores(s, 3, 2, 0, 2.0f);
    EXPECT_EQ(s[0], 1.0f);
    sf::boost_topk_scores(s, 3, 2, 2, 1.0f);
    // With a scale of 1 the boost is ln 2, about 0.693.
    const float b = 0.6931472f;
    // Speaker 0: frames 1 and 2 tie at 3, both boosted; speaker 1: frames 2 then 0; -inf stays.
    EXPECT_EQ(s[0], 1.0f);
    EXPECT_EQ(s[2], 3.0f + b);
    EXPECT_EQ(s[4], 3.0f + b);
    EXPECT_EQ(s[5], 2.0f + b);
    EXPECT_EQ(s[1], 0.0f + b);
    // Adding a finite boost cannot bring a ruled-out frame back. With k = 2 this speaker's two
    // finite scores are taken ahead of it.
    EXPECT_EQ(s[3], ninf);
}

TEST(SortformerHostLogic, RelativePositionTable) {
    std::vector<float> table, freq;
    // Five rows of width 4, with the offsets running from +2 down to -2. Width 4 makes two sine
    // and cosine pairs and so two frequencies.
    sf::fill_rel_pos_emb(table, freq, 5, 4);
    ASSERT_EQ(table.size(), 20u);
    ASSERT_EQ(freq.size(), 2u);
    // The second frequency is 10000^(-2/4) = 0.01; the first is 1, which is why row 0 below starts
    // with the sine and cosine of 2.
    EXPECT_FLOAT_EQ(freq[1], 0.01f);
    // Row 0 stands for +2, row 2 for 0, row 4 for -2.
    EXPECT_FLOAT_EQ(table[0], std::sin(2.0f));
    EXPECT_FLOAT_EQ(table[1], std::cos(2.0f));
    EXPECT_FLOAT_EQ(table[2 * 4 + 0], 0.0f);
    EXPECT_FLOAT_EQ(table[2 * 4 + 1], 1.0f);
    // Place 2 of row 4 is the sine of the second pair at offset -2, so this checks the sign and
    // the slower frequency together.
    EXPECT_FLOAT_EQ(table[4 * 4 + 2], std::sin(-2.0f * 0.01f));
    // A width of 1 has no room for a pair. The table still holds the values of the call before, so
    // the zeros show that it is cleared and not just resized.
    sf::fill_rel_pos_emb(table, freq, 3, 1);
    for (float v : table) EXPECT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------- streaming core against torch

class SortformerCore : public ::testing::TestWithParam<const char *> {};

TEST_P(SortformerCore, ChunkProbabilitiesMatchTorch) {
    // The mode's name selects both the entry in the golden file and the output files that start
    // with it.
    const std::string mode = GetParam();
    const auto g = golden(kFamily);
    const auto & gm = g["modes"][mode];
    Core core;
    ASSERT_EQ(core.l.status, HARKWELL_OK);
    const std::vector<float> mel = kit_f32("mel.f32");
    ASSERT_EQ(core.run(params_of(gm["params"]), mel, g["n_mels"], g["n_frames"]), HARKWELL_OK);
    const auto & st = core.scratch.state;
    EXPECT_EQ(st.out_frames, gm["out_frames"].get<int>());
    // Shows that the cache was compressed as often as in the reference. Close probabilities alone
    // could hide one compression too many.
    EXPECT_EQ(st.compress_calls, gm["compress_calls"].get<int>());
    expect_close(st.out_preds, kit_f32(mode + "_out.f32"), 1e-4f, "chunk core probabilities");
    // The last pass over cache + FIFO + chunk.
    const std::vector<float> passes = kit_f32(mode + "_passes.f32");
    const std::vector<int> frames = gm["pass_frames"];
    // The file holds the outputs of all passes end to end, and the passes differ in length as the
    // cache and FIFO fill. The last one is therefore cut from the end, frames × S values long.
    const size_t last = static_cast<size_t>(frames.back()) * g["S"].get<size_t>();
    expect_close(core.scratch.preds, std::vector<float>(passes.end() - static_cast<std::ptrdiff_t>(last), passes.end()),
                 1e-4f, "last pass");
}

// The names are those of the golden modes, so a new mode needs an entry and its two output files
// in the kit.
INSTANTIATE_TEST_SUITE_P(Modes, SortformerCore, ::testing::Values("regular", "buffered", "single"),
                         [](const auto & info) { return std::string(info.param); });

TEST(SortformerCoreRules, SingleChunkEqualsTheWholeUtterancePass) {
    const auto g = golden(kFamily);
    Core core;
    ASSERT_EQ(core.l.status, HARKWELL_OK);
    const std::vector<float> mel = kit_f32("mel.f32"), offline = kit_f32("offline_probs.f32");
    // Tests the kit's own data first: if the reference disagreed with itself, the comparisons
    // below would say nothing about the code.
    expect_close(kit_f32("single_out.f32"), offline, 1e-6f, "the kit's own single chunk");
    std::vector<float> probs;
    int32_t frames = 0;
    const auto & m = model_of(core.l);
    ASSERT_EQ(sf::offline_probs(*core.l.session, m.hp, m.conf, m.w, m.weights.plan.backends, m.backend_name.c_str(),
                                mel.data(), g["n_mels"], g["n_frames"], probs, frames),
              HARKWELL_OK);
    // The bound against torch is 1e-4. The next comparison is between two roads through the same
    // weights and so uses a tighter 1e-5.
    expect_close(probs, offline, 1e-4f, "offline pass");
    ASSERT_EQ(core.run(params_of(g["modes"]["single"]["params"]), mel, g["n_mels"], g["n_frames"]), HARKWELL_OK);
    expect_close(core.scratch.state.out_preds, probs, 1e-5f, "single chunk vs offline pass");
}

TEST(SortformerCoreRules, RefusalsAndDegenerateInputs) {
    const auto g = golden(kFamily);
    Core core;
    ASSERT_EQ(core.l.status, HARKWELL_OK);
    const std::vector<float> mel = kit_f32("mel.f32");
    const int32_t M = g["n_mels"], N = g["n_frames"];
    sf::SortformerStreamParams p = params_of(g["modes"]["regular"]["params"]);
    sf::SortformerStreamParams bad = p;
    // A chunk of zero frames would never advance through the audio, so it is refused before the
    // loop starts.
    bad.chunk_len = 0;
    EXPECT_EQ(core.run(bad, mel, M, N), HARKWELL_ERR_INVALID_ARGUMENT);
    bad = params_of(g["modes"]["buffered"]["params"]);
    // The buffered settings are not accepted together with a right context, even one of a single
    // frame.
    bad.chunk_right_context = 1;
    EXPECT_EQ(core.run(bad, mel, M, N), HARKWELL_ERR_INVALID_ARGUMENT);
    // Frames are announced but there is no data: an argument error. The next line is the opposite
    // case, data with no frames, which is valid and gives an empty result.
    EXPECT_EQ(core.run(p, {}, M, N), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(core.run(p, mel, M, 0), HARKWELL_OK);
    EXPECT_EQ(core.scratch.state.out_frames, 0);

    // Shorter than one chunk: a single chunk, no contexts.
    ASSERT_EQ(core.run(p, mel, M, 20), HARKWELL_OK);
    // 20 mel frames at a subsampling of 8 make 2.5, rounded up to 3.
    EXPECT_EQ(core.scratch.state.out_frames, 3);

    // Later buffered chunks shorter than what they drop emit nothing and leave the state alone.
    sf::SortformerStreamParams drop = params_of(g["modes"]["buffered"]["params"]);
    // Far more than any later chunk holds, so every chunk after the first is dropped whole.
    drop.drop_leading_frames = 100;
    ASSERT_EQ(core.run(drop, mel, M, N), HARKWELL_OK);
    // The first chunk drops nothing: 40 mel frames divided by 8 give these 5, and they are still
    // in the FIFO below because nothing came after to push them out.
    EXPECT_EQ(core.scratch.state.out_frames, 5) << "only the first 40 mel frames";
    EXPECT_EQ(core.scratch.state.fifo_frames, 5);
    EXPECT_EQ(core.scratch.state.spkcache_frames, 0);

    // A FIFO that never overflows never feeds the cache.
    sf::SortformerStreamParams wide = p;
    // Longer than the whole clip, so no frame ever leaves the FIFO.
    wide.fifo_len = 1000;
    ASSERT_EQ(core.run(wide, mel, M, N), HARKWELL_OK);
    EXPECT_EQ(core.scratch.state.spkcache_frames, 0);
    EXPECT_EQ(core.scratch.state.fifo_frames, core.scratch.state.out_frames);
    // The silence statistics are gathered when frames leave the FIFO. Here none does, so the count
    // and the mean stay at zero.
    EXPECT_EQ(core.scratch.state.n_sil_frames, 0);
    for (float v : core.scratch.state.mean_sil_emb) EXPECT_EQ(v, 0.0f);
}

TEST(SortformerCoreRules, HalfPrecisionWeightsStayClose) {
    const std::string path = edited("as_f16", [](GgufEdit & e) {
        // Matrices become F16; vectors, the convolutions of the pre-encoder and the position
        // biases keep their type.
        e.retype_if([](const std::string & name, const ggml_tensor * t) {
            return t->ne[1] > 1 && name.find("pre_encode.conv") == std::string::npos &&
                   name.find("pos_bias") == std::string::npos;
        }, GGML_TYPE_F16);
    });
    const auto g = golden(kFamily);
    Core core(path);
    ASSERT_EQ(core.l.status, HARKWELL_OK);
    ASSERT_EQ(core.run(params_of(g["modes"]["regular"]["params"]), kit_f32("mel.f32"), g["n_mels"], g["n_frames"]),
              HARKWELL_OK);
    // A relative bound, since rounding the weights shifts the probabilities more than the 1e-4
    // allowed for F32.
    EXPECT_LE(rel_error(core.scratch.state.out_preds, kit_f32("regular_out.f32")), 1e-2);
}

// ---------------------------------------------------------------- segments and runs

TEST(SortformerSegments, ThresholdEdgesOverlapAndEnd) {
    // A plain session without a model: the function only adds to the session's list of segments.
    harkwell_session s;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 8 frames x 2 speakers of 80 ms.
    std::vector<float> p(16, 0.0f);
    for (int t = 3; t <= 5; ++t) p[t * 2 + 0] = 0.9f;
    // Just above the threshold in the last frame, so the segment has no falling edge and must be
    // closed at the end of the data, at 8 × 80 = 640 ms.
    p[7 * 2 + 0] = 0.5000001f;  // active to the end
    p[1 * 2 + 1] = 0.5f;        // exactly 0.5 is inactive
    // A comparison with NaN is false, so the frame counts as inactive and does not start the
    // segment early.
    p[2 * 2 + 1] = nan;
    for (int t = 3; t <= 5; ++t) p[t * 2 + 1] = 0.7f;  // overlaps speaker 1
    sf::probs_to_speaker_segments(s, p.data(), 8, 2, 80.0, 0.5f);
    ASSERT_EQ(s.speaker_segments.size(), 3u);
    EXPECT_EQ(s.speaker_segments[0].t0_ms, 240);
    // Frames 3 to 5 start at 3 × 80 = 240 ms and end where frame 6 begins, at 480 ms.
    EXPECT_EQ(s.speaker_segments[0].t1_ms, 480);
    // Speakers are numbered from 1 in the result, though from 0 in the probabilities.
    EXPECT_EQ(s.speaker_segments[0].speaker, 1);
    // NaN means that no score is given; a zero could be read as a real, low confidence.
    EXPECT_TRUE(std::isnan(s.speaker_segments[0].score));
    EXPECT_EQ(s.speaker_segments[1].t0_ms, 560);
    EXPECT_EQ(s.speaker_segments[1].t1_ms, 640);
    // The segments come speaker by speaker and not by time: this one starts at 240 ms, yet follows
    // one that starts at 560 ms.
    EXPECT_EQ(s.speaker_segments[2].speaker, 2);
    EXPECT_EQ(s.speaker_segments[2].t0_ms, 240);
    // No speakers, or a negative frame count, adds nothing. The list is not cleared either, so a
    // caller that wants a new list has to empty it first.
    sf::probs_to_speaker_segments(s, p.data(), 8, 0, 80.0, 0.5f);
    sf::probs_to_speaker_segments(s, p.data(), -1, 2, 80.0, 0.5f);
    EXPECT_EQ(s.speaker_segments.size(), 3u) << "kept and nothing added";
}

TEST(SortformerRun, SegmentsThroughTheExportedEntry) {
    const auto g = golden(kFamily);
    Loaded l(tiny_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const std::vector<float> audio = kit_f32("audio.f32");
    ASSERT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), HARKWELL_OK);
    const auto & want = g["segments"];
    // A segment that runs to the last frame ends with the audio, not with that frame.
    const int64_t end_ms = (static_cast<int64_t>(audio.size()) * 1000 + 15999) / 16000;
    ASSERT_EQ(harkwell_n_speaker_segments(l.session), static_cast<int32_t>(want.size()));
    for (int32_t i = 0; i < harkwell_n_speaker_segments(l.session); ++i) {
        harkwell_speaker_segment seg;
        harkwell_speaker_segment_init(&seg);
        ASSERT_EQ(harkwell_get_speaker_segment(l.session, i, &seg), HARKWELL_OK);
        EXPECT_EQ(seg.t0_ms, want[i][0].get<int64_t>()) << i;
        // The golden ends lie on the frame grid, while the audio may stop inside the last frame,
        // so the smaller of the two counts. end_ms is rounded up: 16001 samples would give 1001
        // ms.
        EXPECT_EQ(seg.t1_ms, std::min(want[i][1].get<int64_t>(), end_ms)) << i;
        EXPECT_EQ(seg.speaker, want[i][2].get<int32_t>()) << i;
        EXPECT_TRUE(std::isnan(seg.score));
    }
    // Speakers have a list of their own; text segments, text and timestamps stay empty although
    // the run succeeded.
    EXPECT_EQ(harkwell_n_segments(l.session), 0);
    EXPECT_STREQ(harkwell_full_text(l.session), "");
    EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), 0);
    harkwell_timings tm;
    harkwell_timings_init(&tm);
    ASSERT_EQ(harkwell_get_timings(l.session, &tm), HARKWELL_OK);
    // The whole run is booked as encoding, so the other two times must be exactly zero.
    EXPECT_GT(tm.encode_ms, 0.0f);
    EXPECT_EQ(tm.frontend_ms, 0.0f);
    EXPECT_EQ(tm.decode_ms, 0.0f);

    // Silence: no speaker active is still a result.
    const std::vector<float> quiet(16000, 0.0f);
    ASSERT_EQ(harkwell_run(l.session, quiet.data(), 16000, nullptr), HARKWELL_OK);
    EXPECT_GE(harkwell_n_speaker_segments(l.session), 0);

    // An abort before the first chunk: 13, the flag, nothing produced.
    auto stop = [](void *) { return true; };
    // Stops at the first check. The session still holds the result of the run before, so the zero
    // count below also shows that old segments are cleared.
    l.session->abort_callback = stop;
    EXPECT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), nullptr), HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(l.session->aborted);
    EXPECT_EQ(harkwell_n_speaker_segments(l.session), 0);
    EXPECT_FALSE(l.session->has_result);
    // Removed again, or every later run of this session would end at once.
    l.session->abort_callback = nullptr;
}

TEST(SortformerRun, PresetThroughTheBinding) {
    auto model = harkwell_cpp::model::Model::load(tiny_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "sortformer");
    EXPECT_TRUE(model->supports(HARKWELL_FEATURE_DIARIZATION));
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    const std::vector<float> audio = kit_f32("audio.f32");
    // Without options the run uses the model's own stream settings, which are those of the golden
    // segments.
    auto plain = session->run(audio);
    ASSERT_TRUE(plain.has_value()) << plain.error().text();
    EXPECT_EQ(plain->speaker_segments.size(), golden(kFamily)["segments"].size());
    harkwell_cpp::session::RunOptions options;
    options.extension = harkwell_cpp::family::SortformerPreset::Mode2;  // high latency: one chunk here
    auto high = session->run(audio, options);
    ASSERT_TRUE(high.has_value()) << high.error().text();
    // No golden segments exist for this preset, so only the rules are checked: speakers from 1 to
    // 4, a start before the end, and no end past the audio.
    EXPECT_FALSE(high->speaker_segments.empty());
    for (const auto & s : high->speaker_segments) {
        EXPECT_GE(s.speaker, 1);
        EXPECT_LE(s.speaker, 4);
        EXPECT_LT(s.t0_ms, s.t1_ms);
        // 3680 ms is 46 frames of 80 ms, the upper limit for the end of a segment in this clip.
        EXPECT_LE(s.t1_ms, 3680);
    }
}

}  // namespace
}  // namespace harkwell::family_test::sortformer_test

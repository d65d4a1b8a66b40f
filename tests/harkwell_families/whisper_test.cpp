// Whisper on the kit's tiny model: load through the public interface and the binding, the refusal of every
// damaged key, the graphs against torch, and the decoder with a cache against the decoder without one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "core/arch.h"
#include "family_fixture.h"
#include "ggml-backend.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/whisper/graphs.h"
#include "models/whisper/run_common.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "whisper_fixture.h"

namespace harkwell::family_test::whisper_test {

using namespace whisper_fixture;
namespace {

namespace wh = harkwell::whisper;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Loads the tiny model twice, first through the C interface and then through the owning binding.
// The expected token ids come from the kit's golden file, so they follow the kit when it is
// regenerated; languages, sample rate and variant are written out here.
TEST(WhisperLoad, TinyModelPublishesItsCapabilities) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto g = golden(kWhisper);
    EXPECT_STREQ(harkwell_model_arch_string(l.model), "whisper");
    EXPECT_EQ(l.model->variant, "whisper-kit-tiny");
    // Asks for bits 0 to 3 one at a time and prints the bit on failure, so a missing feature is
    // named directly.
    for (uint32_t bit = 0; bit < 4; ++bit) EXPECT_TRUE(harkwell_model_supports(l.model, bit)) << bit;
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_SEGMENT);
    EXPECT_TRUE(caps.lang_detect);
    EXPECT_TRUE(caps.translate);
    // An ASSERT and not an EXPECT, because the next line indexes languages[2] and needs three
    // entries to exist.
    ASSERT_EQ(caps.n_languages, 3);
    EXPECT_STREQ(caps.languages[2], "de");
    const auto & m = whisper_of(l);
    // The language ids lie directly behind the start token in the order of the language list: en
    // is sot + 1, zh is sot + 2, de is sot + 3. A reordered list would pair codes with the wrong
    // tokens.
    EXPECT_EQ(m.lang_token_ids, (std::vector<int32_t>{g["ids"]["sot"].get<int>() + 1, g["ids"]["sot"].get<int>() + 2,
                                                      g["ids"]["sot"].get<int>() + 3}));
    EXPECT_EQ(m.hparams.sot_token_id, g["ids"]["sot"].get<int>());
    // Compares the whole vector, so the order and the number of suppressed ids count as well as
    // their values.
    EXPECT_EQ(m.hparams.suppress_tokens, g["suppress_tokens"].get<std::vector<int32_t>>());
    EXPECT_EQ(m.tok.pre, "gpt2");
    ASSERT_TRUE(m.mel.has_value());

    // The owning binding over the same file.
    auto model = harkwell_cpp::model::Model::load(whisper_model(), HARKWELL_BACKEND_CPU);
    // Stops the test on a failed load, since the lines below reach through the result with the
    // arrow operator.
    ASSERT_TRUE(model) << model.error().message();
    EXPECT_EQ(model->arch(), "whisper");
    EXPECT_EQ(model->capabilities().languages, (std::vector<std::string>{"en", "zh", "de"}));
    auto session = model->session();
    ASSERT_TRUE(session);
    harkwell_cpp::session::RunOptions opts;
    opts.language = "en";
    harkwell_cpp::family::WhisperOptions w;
    // The family options travel inside the general run options as an extension. The run is checked
    // for success alone; the tiny model's text is not compared with anything.
    w.temperature_inc = 0.0f;
    w.seed = 7;
    opts.extension = w;
    const std::vector<float> audio = clip();
    auto t = session->run(audio, opts);
    ASSERT_TRUE(t) << t.error().message();
}

// One damaged copy of the tiny model and the log text its load must produce. The cases are data,
// so a new refusal needs a new entry below and no new test body.
struct Refusal {
    // Serves as the name handed to whisper_edited, as the failure label and as the test's name
    // suffix. GoogleTest needs it unique within the suite and made of letters, digits and
    // underscores.
    const char * name;
    // Changes the keys or tensors of the copy. Most cases make a single edit, which ties the
    // refusal to one cause.
    std::function<void(GgufEdit &)> edit;
    // May be just a part of the logged line: the fft_huge text, for example, ends after the n_fft
    // value with its bracket still open.
    const char * message;
};

class WhisperRefusal : public ::testing::TestWithParam<Refusal> {};

// The status is the same for all the cases, so it cannot tell one cause from another; the logged
// message does that. A file refused for a different reason than the intended one fails here.
TEST_P(WhisperRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = whisper_edited(r.name, r.edit);
    // Has to exist before the load, because the refusal is logged while the load runs.
    LogCapture log;
    // Starts as null, so the check after the load shows that a refused file hands no model to the
    // caller, who then has nothing to free.
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// The entries cover keys of the wrong type, unsupported settings, sizes that disagree, missing
// keys and tensors, and token ids beyond the table. Numbers in the messages come from the edit or
// from the unedited model, such as d_model 32 and 80 mel bins.
INSTANTIATE_TEST_SUITE_P(
    Load, WhisperRefusal,
    ::testing::Values(
        Refusal{"sot_as_i32", [](GgufEdit & e) { e.i32("stt.whisper.sot_token_id", 5); },
                "whisper: KV stt.whisper.sot_token_id has wrong type"},
        Refusal{"dither", [](GgufEdit & e) { e.f32("stt.frontend.dither", 0.5f); },
                "whisper: stt.frontend.dither=0.5 is not supported (frontend is deterministic; expected 0.0)"},
        Refusal{"dither_nan", [](GgufEdit & e) { e.f32("stt.frontend.dither", std::nanf("")); },
                "whisper: stt.frontend.dither=nan is not supported"},
        Refusal{"hamming", [](GgufEdit & e) { e.str("stt.frontend.window", "hamming"); },
                "whisper: unsupported frontend window \"hamming\" (only \"hann\"/\"hann_periodic\" is supported)"},
        // The window length is compared before the mel count.
        Refusal{"short_window",
                [](GgufEdit & e) {
                    e.u32("stt.frontend.n_fft", 512);
                    // Wrong on its own as well: the next case makes this edit alone and gets the
                    // num_mels message. With both edits in place the win_length message is the one
                    // expected.
                    e.u32("stt.frontend.num_mels", 64);
                },
                "whisper: frontend win_length (400) != n_fft (512); only full-length window is supported"},
        Refusal{"mels", [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 64); },
                "whisper: frontend num_mels (64) != encoder num_mel_bins (80)"},
        Refusal{"enc_heads", [](GgufEdit & e) { e.u32("stt.whisper.encoder.n_heads", 5); },
                "whisper: encoder d_model (32) not divisible by n_heads (5)"},
        Refusal{"dec_width", [](GgufEdit & e) { e.u32("stt.whisper.decoder.d_model", 48); },
                "whisper: encoder d_model (32) != decoder d_model (48); cross-attention would mismatch"},
        Refusal{"relu", [](GgufEdit & e) { e.str("stt.whisper.decoder.activation", "relu"); },
                "whisper: only \"gelu\" activation is supported (enc=\"gelu\", dec=\"relu\")"},
        Refusal{"untied", [](GgufEdit & e) { e.boolean("stt.whisper.decoder.tie_word_embeddings", false); },
                "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported"},
        Refusal{"scaled", [](GgufEdit & e) { e.boolean("stt.whisper.decoder.scale_embedding", true); },
                "whisper: stt.whisper.decoder.scale_embedding=true is not supported"},
        Refusal{"normalize", [](GgufEdit & e) { e.str("stt.frontend.normalize", "per_feature"); },
                "whisper: unsupported frontend normalize \"per_feature\" (only \"whisper_logmel\" is supported)"},
        Refusal{"htk", [](GgufEdit & e) { e.str("stt.frontend.mel_norm", "htk"); },
                "whisper: unsupported frontend mel_norm \"htk\" (only \"slaney\" is supported)"},
        Refusal{"constant_pad", [](GgufEdit & e) { e.str("stt.frontend.pad_mode", "constant"); },
                "whisper: unsupported frontend pad_mode \"constant\" (only \"reflect\" is supported)"},
        Refusal{"not_centred", [](GgufEdit & e) { e.boolean("stt.frontend.center", false); },
                "whisper: non-centered STFT is not supported"},
        Refusal{"fbank", [](GgufEdit & e) { e.str("stt.frontend.type", "fbank"); },
                "whisper: unsupported frontend type \"fbank\" (only \"mel\")"},
        Refusal{"no_vocab_size", [](GgufEdit & e) { e.remove("stt.whisper.decoder.vocab_size"); },
                "whisper: required KV \"stt.whisper.decoder.vocab_size\" missing or wrong type"},
        Refusal{"no_no_timestamps", [](GgufEdit & e) { e.remove("stt.whisper.no_timestamps_token_id"); },
                "whisper: required KV \"stt.whisper.no_timestamps_token_id\" missing or wrong type"},
        Refusal{"no_layers", [](GgufEdit & e) { e.u32("stt.whisper.encoder.n_layers", 0); },
                "whisper: encoder hparams must be positive"},
        // A u32 beyond INT32_MAX lands negative in the signed field.
        Refusal{"layers_wrap", [](GgufEdit & e) { e.u32("stt.whisper.encoder.n_layers", 0x80000000u); },
                "whisper: encoder hparams must be positive"},
        Refusal{"no_context", [](GgufEdit & e) { e.u32("stt.whisper.decoder.max_target_positions", 0); },
                "whisper: decoder hparams must be positive"},
        // A huge layer count stops at the first block the file lacks.
        Refusal{"layers_huge", [](GgufEdit & e) { e.u32("stt.whisper.encoder.n_layers", 1000000000u); },
                "whisper: missing tensor \"enc.blocks.2.norm_attn.weight\""},
        // A huge FFT size meets the stored tables' real size before any front end is built.
        Refusal{"fft_huge",
                [](GgufEdit & e) {
                    // 0x40000000 is 1073741824, the number in the expected message. Both keys get
                    // the same value because differing ones would be refused earlier by the
                    // win_length != n_fft comparison, and the geometry check would not be reached.
                    e.u32("stt.frontend.n_fft", 0x40000000u);
                    e.u32("stt.frontend.win_length", 0x40000000u);
                },
                "whisper: frontend geometry invalid (sample_rate=16000 num_mels=80 n_fft=1073741824"},
        // One window's audio and frames size the runs' buffers.
        Refusal{"window_frames_huge", [](GgufEdit & e) { e.u32("stt.frontend.nb_max_frames", 0x7FFFFFFFu); },
                "whisper: stt.frontend.nb_max_frames (2147483647) is far beyond the encoder's 3000 frames"},
        Refusal{"window_samples_huge", [](GgufEdit & e) { e.u32("stt.frontend.n_samples", 0x7FFFFFFFu); },
                "whisper: stt.frontend.n_samples (2147483647) is far beyond the encoder's 3000 frames of 160 samples"},
        Refusal{"suppress_type", [](GgufEdit & e) { e.str("stt.whisper.suppress_tokens", "1,2"); },
                "whisper: KV stt.whisper.suppress_tokens has wrong type (expected int32 array)"},
        Refusal{"f_max_type", [](GgufEdit & e) { e.u32("stt.frontend.f_max", 8000); },
                "whisper: KV stt.frontend.f_max has wrong type"},
        Refusal{"pad_mode_type", [](GgufEdit & e) { e.u32("stt.frontend.pad_mode", 1); },
                "whisper: optional KV \"stt.frontend.pad_mode\" has wrong type"},
        // Ids the decoder embeds must be rows of its table.
        Refusal{"sot_outside", [](GgufEdit & e) { e.u32("stt.whisper.sot_token_id", 1812); },
                "whisper: sot token id 1812 is not a row of the 1812-token embedding table"},
        Refusal{"prev_sot_outside", [](GgufEdit & e) { e.u32("stt.whisper.prev_sot_token_id", 5000); },
                "whisper: prev_sot token id 5000 is not a row of the 1812-token embedding table"},
        Refusal{"eos_outside", [](GgufEdit & e) { e.u32("tokenizer.ggml.eos_token_id", 1812); },
                "whisper: eos token id 1812 is not a row of the 1812-token embedding table"},
        Refusal{"no_language_token",
                [](GgufEdit & e) { e.str_array_entry("general.languages", 2, "xx"); },
                "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        Refusal{"missing_bias", [](GgufEdit & e) { e.drop("dec.final_norm.bias"); },
                "whisper: missing tensor \"dec.final_norm.bias\""},
        Refusal{"missing_window", [](GgufEdit & e) { e.drop("frontend.window"); },
                "whisper: missing tensor \"frontend.window\""},
        // Q8_0 needs whole 32-element rows: the kernel axis goes last so the file can hold one.
        Refusal{"conv_q8", [](GgufEdit & e) { e.replace("enc.conv.1.weight", GGML_TYPE_Q8_0, {32, 32, 3}); },
                "whisper: tensor \"enc.conv.1.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
        Refusal{"pos_rows", [](GgufEdit & e) { e.replace("dec.pos_emb.weight", GGML_TYPE_F32, {32, 400}); },
                "whisper: tensor \"dec.pos_emb.weight\" shape mismatch: expected ne[1]=448, got 400"}),
    [](const auto & info) { return std::string(info.param.name); });

// The counterpart of the refusals: files that lack optional keys or use an accepted alternative
// must load, and the values filled in for the absent keys are checked.
TEST(WhisperLoad, AcceptedVariations) {
    const int sot = golden(kWhisper)["ids"]["sot"].get<int>();
    {
        Loaded l(whisper_edited("no_sot", [](GgufEdit & e) {
            // With the key gone the loader must still arrive at the golden start id, so this key
            // is optional, unlike the no-timestamps id, whose removal is a refusal above.
            e.remove("stt.whisper.sot_token_id");
            e.remove("stt.frontend.f_max");
            e.remove("stt.frontend.pad_mode");
            e.remove("stt.frontend.dither");
        }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        EXPECT_EQ(whisper_of(l).hparams.sot_token_id, sot);
        // The value used when the key is absent, equal to half the 16000 Hz sample rate.
        EXPECT_EQ(whisper_of(l).hparams.f_max, 8000.0f);
        EXPECT_EQ(whisper_of(l).hparams.pad_mode, "reflect");
    }
    {
        // Without language detection a code needs no token; the file's capability overrides the stamp.
        Loaded l(whisper_edited("no_detect", [](GgufEdit & e) {
            // The same "xx" edit is refused in the no_language_token case. Switching detection off
            // is what makes it acceptable here.
            e.boolean("stt.capability.lang_detect", false);
            e.boolean("stt.capability.translate", false);
            e.str_array_entry("general.languages", 2, "xx");
        }));
        ASSERT_EQ(l.status, HARKWELL_OK);
        // The ids are empty while the three codes remain, so the two lists do not always have the
        // same length. Code that walks them in parallel must allow for that.
        EXPECT_TRUE(whisper_of(l).lang_token_ids.empty());
        EXPECT_EQ(whisper_of(l).lang_codes.size(), 3u);
        EXPECT_FALSE(l.model->caps.translate);
    }
    {
        // The second accepted spelling of the window name, next to "hann_periodic"; the hamming
        // refusal lists both.
        Loaded l(whisper_edited("hann", [](GgufEdit & e) { e.str("stt.frontend.window", "hann"); }));
        EXPECT_EQ(l.status, HARKWELL_OK);
    }
}

// Checks which extension kinds the family takes and in which slot, how a run refuses a bad
// extension, and how two environment variables set the flash attention flags of a new session.
TEST(WhisperLoad, ExtensionsAndFlashSwitches) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    EXPECT_TRUE(wh::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_WHRN));
    // Kind and slot are judged together: the kind accepted for a run on the line above is refused
    // for a stream, and the line below refuses another kind in the run slot.
    EXPECT_FALSE(wh::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_STREAM, HARKWELL_EXT_WHRN));
    EXPECT_FALSE(wh::arch.accepts_ext_kind(l.model, HARKWELL_EXT_SLOT_RUN, HARKWELL_EXT_MSST));
    EXPECT_EQ(wh::arch.run_validate(l.session, nullptr), HARKWELL_OK);
    harkwell_whisper_run_ext ext;
    harkwell_whisper_run_ext_init(&ext);
    // Overwritten after the init call, so the size is the one thing made wrong on purpose and the
    // refusal must be the struct size error.
    ext.header.struct_size = 79;
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.ext = &ext;
    const std::vector<float> audio(1600, 0.0f);
    EXPECT_EQ(harkwell_run(l.session, audio.data(), 1600, &p), HARKWELL_ERR_STRUCT_SIZE);
    // Properly initialised but of another family's kind, so the error must be the invalid argument
    // one and not the size error above.
    harkwell_sortformer_stream_ext other;
    harkwell_sortformer_stream_ext_init(&other);
    p.ext = &other;
    EXPECT_EQ(harkwell_run(l.session, audio.data(), 1600, &p), HARKWELL_ERR_INVALID_ARGUMENT);

    struct Env {
        // Value for HARKWELL_NO_FLASH. Setting the variable is not enough to switch flash off: "1"
        // does, while "0" leaves it on.
        const char * no;
        // Value for HARKWELL_FORCE_FLASH, or null to leave it unset. In the second case it wins
        // over HARKWELL_NO_FLASH=1.
        const char * force;
        bool want;
    };
    for (const Env & e : {Env{"1", nullptr, false}, Env{"1", "1", true}, Env{"0", nullptr, true}}) {
        setenv("HARKWELL_NO_FLASH", e.no, 1);
        if (e.force != nullptr) setenv("HARKWELL_FORCE_FLASH", e.force, 1);
        harkwell_session * s = nullptr;
        // A new session for each case, opened after the variables are set, because the flags under
        // test are read from the session.
        ASSERT_EQ(harkwell_session_init(l.model, nullptr, &s), HARKWELL_OK);
        EXPECT_EQ(static_cast<wh::WhisperSession *>(s)->flash_attn_enc, e.want) << e.no;
        EXPECT_EQ(static_cast<wh::WhisperSession *>(s)->flash_attn_dec, e.want) << e.no;
        harkwell_session_free(s);
        // Both variables are cleared in each round. Otherwise the force value of the second case
        // would still be set in the third, which expects true anyway and would then no longer show
        // that "0" means off.
        unsetenv("HARKWELL_NO_FLASH");
        unsetenv("HARKWELL_FORCE_FLASH");
    }
}

// A weight type and the largest relative error allowed for it against the torch reference.
struct GraphCase {
    const char * name;
    ggml_type type;
    double tolerance;
};

class WhisperGraphs : public ::testing::TestWithParam<GraphCase> {};

// The encoder over the first 300 frames of the 10-second spectrogram, and the cache-free decoder over a
// five-token prompt on that output, against torch in float64.
TEST_P(WhisperGraphs, EncoderAndPrefillMatchTorch) {
    const GraphCase c = GetParam();
    // F32 uses the kit's file as it is; the other types run on a converted copy, so all three are
    // measured against the same reference numbers.
    Loaded l(c.type == GGML_TYPE_F32 ? whisper_model() : whisper_converted(c.type));
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = whisper_of(l);
    auto & s = session_of(l);
    const auto g = golden(kWhisper);
    const std::vector<float> mel = mel_10s(m);  // frame after frame
    // Checks the length before the loops below index the buffer, with 80 values for each frame.
    ASSERT_EQ(static_cast<int>(mel.size()), 80 * g["mel_frames"].get<int>());
    // The front end first: sums over bins and over frames of the first 300 frames.
    std::vector<float> bins(80, 0.0f), frames(300, 0.0f);
    // Element t * 80 + b is bin b of frame t, so bin 5 of frame 2 is element 165. Both sums are
    // needed: swapping two frames leaves the bin sums as they were, and swapping two bins leaves
    // the frame sums.
    for (int t = 0; t < 300; ++t)
        for (int b = 0; b < 80; ++b) {
            bins[b] += mel[static_cast<size_t>(t) * 80 + b];
            frames[t] += mel[static_cast<size_t>(t) * 80 + b];
        }
    // A fixed limit instead of the case's tolerance, so the spectrogram is held to the same
    // accuracy whatever the weight type.
    EXPECT_LE(rel_error(bins, g["mel_bin_sums"].get<std::vector<float>>()), 1e-5);
    EXPECT_LE(rel_error(frames, g["mel_frame_sums"].get<std::vector<float>>()), 1e-5);

    int T_enc = 0;
    // The encoder halves the time axis, so 300 mel frames come out as 150 positions, reported
    // through T_enc.
    ASSERT_EQ(wh::run_whisper_encoder_on_window(s, m, mel.data(), 80, 300, false, T_enc), HARKWELL_OK);
    ASSERT_EQ(T_enc, 150);
    // One row of 32 values, the model width, for each of the 150 positions: 4800 floats.
    std::vector<float> enc(static_cast<size_t>(32) * T_enc);
    // Copies the output to host memory before the session is passed on to the decoder below.
    ggml_backend_tensor_get(s.enc_out.tensor, enc.data(), 0, enc.size() * sizeof(float));
    EXPECT_LE(rel_error(enc, f32_file(kit_dir(kWhisper) + "/encoder_300.f32")), c.tolerance) << c.name;

    const std::vector<int32_t> prompt = g["prefill_prompt"].get<std::vector<int32_t>>();
    // The decoder gets the stored torch encoder output and not the enc computed above. An encoder
    // error therefore cannot leak into this comparison, and a failure points to the decoder
    // itself.
    const auto logprobs = prefill(s, m, prompt, f32_file(kit_dir(kWhisper) + "/encoder_300.f32"), 150, true);
    EXPECT_LE(rel_error(logprobs, f32_file(kit_dir(kWhisper) + "/prefill_logprobs.f32")), c.tolerance) << c.name;
    s.release_scratch();
}

// F16 and Q8_0 store the weights with less precision than the reference, hence a limit a hundred
// times wider than for F32.
INSTANTIATE_TEST_SUITE_P(Types, WhisperGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-4}, GraphCase{"f16", GGML_TYPE_F16, 1e-2},
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, 1e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

// The decoder with a cache (a prompt at once, then one token per graph, with and without flash attention and
// in F32 and F16 caches) and the reusable step graph give the cache-free decoder's logits.
TEST(WhisperGraphs, CachedDecodersEqualTheCacheFreeOne) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = whisper_of(l);
    auto & s = session_of(l);
    const auto g = golden(kWhisper);
    const std::vector<float> enc = f32_file(kit_dir(kWhisper) + "/encoder_300.f32");
    std::vector<int32_t> seq = g["prefill_prompt"].get<std::vector<int32_t>>();
    // The five prompt tokens grow to nine, at positions 0 to 8, so four tokens are left for the
    // one-at-a-time loop.
    for (int t : {7, 300 + 11 + 20, 45, 300 + 11 + 21}) seq.push_back(t);  // text and timestamps
    const int V = m.hparams.vocab_size, n = static_cast<int>(seq.size());
    // The reference for all the modes: the nine tokens in a single graph without a cache, giving
    // one row of raw logits per position.
    const std::vector<float> want = prefill(s, m, seq, enc, 150, false);  // raw logits

    // A decoder setup and its limit. Plain attention with an F32 cache is held tightest; the flash
    // path gets more room, and the F16 cache the most because it rounds the stored keys and
    // values.
    struct Mode {
        bool flash;
        ggml_type kv;
        double tolerance;
    };
    for (const Mode & mode : {Mode{false, GGML_TYPE_F32, 1e-5}, Mode{true, GGML_TYPE_F32, 1e-3},
                              Mode{false, GGML_TYPE_F16, 1e-2}}) {
        const std::string label = std::string(mode.flash ? "flash " : "plain ") + ggml_type_name(mode.kv);
        s.flash_attn_dec = mode.flash;
        fill_cache(s, m, enc, 150, mode.kv);
        // Five prompt tokens in one graph, then one token per graph at its position.
        std::vector<float> got = decode_kv(s, m, {seq.begin(), seq.begin() + 5}, 0, 150);
        // Runs i from 5 to 8, and i is also the token's position in the cache. The appended rows
        // bring the result to nine, in the order of the reference.
        for (int i = 5; i < n; ++i) {
            const std::vector<float> one = decode_kv(s, m, {seq[i]}, i, 150);
            got.insert(got.end(), one.begin(), one.end());
        }
        EXPECT_LE(rel_error(got, want), mode.tolerance) << label << " decoder_kv";
        // The step graph, re-run for every token of the sequence.
        fill_cache(s, m, enc, 150, mode.kv);
        // The cache was filled afresh just before, since the loop above had already written this
        // sequence into it.
        EXPECT_LE(rel_error(steps(s, m, seq, 150, 64), want), mode.tolerance) << label << " step";
    }
    ASSERT_EQ(static_cast<int>(want.size()), V * n);
    s.release_scratch();
}

// Probes the graph builders and cache set-up at their limits: the largest accepted size next to
// the first refused one. Nothing is computed here; the checks look at null results, mask shapes
// and log lines.
TEST(WhisperGraphs, BuildersCheckTheirArguments) {
    Loaded l(whisper_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = whisper_of(l);
    auto & s = session_of(l);
    ASSERT_TRUE(wh::ensure_compute_ctx(s, 64 * wh::k_mib));
    // Read after the call above has made sure of the context. The builders below all place their
    // graphs in it.
    ggml_context * ctx = s.compute_ctx;
    // One capture serves the whole test. The expected lines differ in prefix or numbers, so an
    // earlier refusal cannot satisfy a later check.
    LogCapture log;
    // 3000 frames use the whole positional table; odd counts and counts past it are refused.
    EXPECT_NE(wh::build_encoder_graph(ctx, m.weights, m.hparams, 3000, true).graph, nullptr);
    EXPECT_EQ(wh::build_encoder_graph(ctx, m.weights, m.hparams, 3001, true).graph, nullptr);
    EXPECT_TRUE(log.has("whisper encoder: n_mel_frames=3001 must be even")) << log.dump();
    // Even, so it passes the first check, but it halves to 1501 positions, one more than the table
    // holds.
    EXPECT_EQ(wh::build_encoder_graph(ctx, m.weights, m.hparams, 3002, true).graph, nullptr);
    EXPECT_TRUE(log.has("whisper encoder: T_enc=1501 exceeds max_source_positions=1500")) << log.dump();

    // A single token has no later token to hide from, so no causal mask is made. Two tokens are
    // the smallest prompt that needs one.
    EXPECT_EQ(wh::build_decoder_prefill_graph(ctx, m.weights, m.hparams, 1, 10, true).causal_mask, nullptr);
    const auto two = wh::build_decoder_prefill_graph(ctx, m.weights, m.hparams, 2, 10, true);
    ASSERT_NE(two.causal_mask, nullptr);
    EXPECT_EQ(two.causal_mask->ne[0], 2);
    EXPECT_EQ(two.causal_mask->ne[1], 2);
    EXPECT_EQ(wh::build_decoder_prefill_graph(ctx, m.weights, m.hparams, 449, 10, true).graph, nullptr);
    EXPECT_TRUE(log.has("whisper decoder: seq_len=449 exceeds max_target_positions=448")) << log.dump();

    wh::WhisperKvCache kv;
    ASSERT_TRUE(wh::kv_cache_init(kv, m.backend, 448, 1500, 32, 2, GGML_TYPE_F16));
    // The 1500 encoder rows are stored as 1536, which leaves 36 rows of padding that attention has
    // to mask out.
    EXPECT_EQ(kv.n_enc_padded, 1536);
    // Width 32 times 2 layers times 1536 rows is 98304: one tensor holds the cross keys of both
    // layers, padding included.
    EXPECT_EQ(ggml_nelements(kv.k_cross), 32 * 2 * 1536);
    // The fourth value pads the key count: five tokens with nothing before them give a mask 32
    // wide here, while the value 1 below leaves it at 5. The mask's height stays at the five
    // tokens.
    const auto padded = wh::build_decoder_graph_kv(ctx, m.weights, m.hparams, kv, {5, 0, 1500, 32, false, true});
    ASSERT_NE(padded.causal_mask, nullptr);
    EXPECT_EQ(padded.causal_mask->ne[0], 32);
    EXPECT_EQ(padded.causal_mask->ne[1], 5);
    EXPECT_NE(padded.cross_mask, nullptr) << "1500 of 1536 cross rows are real";
    const auto exact = wh::build_decoder_graph_kv(ctx, m.weights, m.hparams, kv, {5, 0, 1500, 1, false, true});
    EXPECT_EQ(exact.causal_mask->ne[0], 5);
    // 440 past positions plus 10 new ones make 450 keys, over the cache's 448, although either
    // number alone would fit.
    EXPECT_EQ(wh::build_decoder_graph_kv(ctx, m.weights, m.hparams, kv, {10, 440, 1500, 1, false, true}).graph,
              nullptr);
    EXPECT_TRUE(log.has("whisper decoder_kv: n_kv=450 exceeds n_ctx=448")) << log.dump();
    EXPECT_NE(wh::build_step_graph(ctx, m.weights, m.hparams, kv, 448, 1500, true).graph, nullptr);
    EXPECT_EQ(wh::build_step_graph(ctx, m.weights, m.hparams, kv, 449, 1500, true).graph, nullptr);
    EXPECT_TRUE(log.has("whisper step: max_n_kv=449 exceeds kv_cache.n_ctx=448")) << log.dump();
    // The same cache object set up again with 1536 rows, a length that needs no padding. All rows
    // are then real and the cross mask is left out.
    ASSERT_TRUE(wh::kv_cache_init(kv, m.backend, 448, 1536, 32, 2, GGML_TYPE_F16));
    EXPECT_EQ(wh::build_decoder_graph_kv(ctx, m.weights, m.hparams, kv, {5, 0, 1536, 1, false, true}).cross_mask,
              nullptr);

    // A cache takes F16 or F32 even though the weights may be Q8_0. The object is set up again
    // right after, so nothing below depends on its state after this refusal.
    EXPECT_FALSE(wh::kv_cache_init(kv, m.backend, 448, 1500, 32, 2, GGML_TYPE_Q8_0));
    EXPECT_TRUE(log.has("whisper kv_cache: unsupported kv_type=8 (only F16/F32)")) << log.dump();
    // A batch of one gets the tensor name and the padded length of the plain cache. The batch of
    // three below has its own name and keeps the 1500 rows unpadded.
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, m.backend, 448, 1500, 32, 2, 1, GGML_TYPE_F16));
    EXPECT_STREQ(ggml_get_name(kv.k_self), "kv_self_k");
    EXPECT_EQ(kv.n_enc_padded, 1536);
    ASSERT_TRUE(wh::kv_cache_init_batched(kv, m.backend, 256, 1500, 32, 2, 3, GGML_TYPE_F16));
    EXPECT_STREQ(ggml_get_name(kv.k_self), "kv_self_k_b");
    EXPECT_EQ(kv.n_enc_padded, 1500);
    // The two calls differ in the last value alone, the flash switch: off is refused, on builds a
    // graph for the same three-sequence cache.
    EXPECT_EQ(wh::build_step_graph_batched(ctx, m.weights, m.hparams, kv, {64, 1500, 3, false}).graph, nullptr);
    EXPECT_TRUE(log.has("whisper step(batched): requires flash path")) << log.dump();
    EXPECT_NE(wh::build_step_graph_batched(ctx, m.weights, m.hparams, kv, {64, 1500, 3, true}).graph, nullptr);
    s.release_scratch();
}

}  // namespace
}  // namespace harkwell::family_test::whisper_test

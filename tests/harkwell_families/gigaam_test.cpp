// GigaAM on the kit's tiny CTC and transducer models: load and refusals, the front end, the encoder against
// torch, greedy ids of both heads, the look-ahead transducer decoder against a naive one, CTC rules, and
// batches against serial runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <random>
#include <tuple>

#include "family_fixture.h"
#include "family_helpers.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/session.h"
#include "models/gigaam/gigaam.h"
#include "support/gguf_edit.h"
#include "support/gguf_writer.h"
#include "support/log_capture.h"
#include "u32_sweep.h"

namespace harkwell::family_test::gigaam_test {
namespace {

namespace gg = harkwell::gigaam;
using harkwell::testing::GgufEdit;
using harkwell::testing::LogCapture;

// Both the kit directory and the golden record are looked up under this one key, so the models,
// clips and reference numbers stay a matching set.
const std::string kFamily = "gigaam";

std::string ctc_model() { return kit_dir(kFamily) + "/tiny_ctc_f32.gguf"; }
std::string rnnt_model() { return kit_dir(kFamily) + "/tiny_rnnt_f32.gguf"; }
std::vector<float> audio(const char * name) { return f32_file(kit_dir(kFamily) + "/" + name); }

// Edits go to a copy, so the kit file that the other tests load stays as it is. Callers in this
// suite give each edit its own name, for example "rnnt_f16" and "ctc_f16" for the same conversion
// of two models.
std::string edited(const std::string & base, const std::string & name, const ModelEdit & edit) {
    return edited_copy(base, "gigaam_" + name, edit);
}

// These casts are unchecked and dereference the loaded pointers, so a test must first assert that
// l.status is HARKWELL_OK.
const gg::GigaamModel & model_of(const Loaded & l) { return static_cast<const gg::GigaamModel &>(*l.model); }
gg::GigaamSession & session_of(const Loaded & l) { return static_cast<gg::GigaamSession &>(*l.session); }

std::vector<int32_t> ids_of(const std::vector<TokenEntry> & tokens) {
    std::vector<int32_t> ids;
    for (const auto & t : tokens) ids.push_back(t.id);
    return ids;
}

TEST(GigaamLoad, BothHeadsLoadWithTheirCapabilities) {
    for (const auto & [path, variant] : {std::pair{ctc_model(), "gigaam-test-ctc"}, {rnnt_model(), "gigaam-test-rnnt"}}) {
        Loaded l(path);
        ASSERT_EQ(l.status, HARKWELL_OK) << path;
        EXPECT_STREQ(harkwell_model_arch_string(l.model), "gigaam");
        EXPECT_EQ(l.model->variant, variant);
        harkwell_capabilities caps;
        harkwell_capabilities_init(&caps);
        ASSERT_EQ(harkwell_model_get_capabilities(l.model, &caps), HARKWELL_OK);
        EXPECT_EQ(caps.sample_rate, 16000u);
        EXPECT_EQ(caps.timestamps, HARKWELL_TIMESTAMPS_TOKEN);
        EXPECT_EQ(caps.max_audio_ms, 25000);
        EXPECT_TRUE(harkwell_model_supports(l.model, 3));
    }
    // A file without the variant key still loads and takes a fixed default name. The default says
    // rnnt even though this file has the CTC head, so the variant string does not tell which head
    // a model has.
    Loaded d(edited(ctc_model(), "no_variant", [](GgufEdit & e) { e.remove("stt.variant"); }));
    ASSERT_EQ(d.status, HARKWELL_OK);
    EXPECT_EQ(d.model->variant, "gigaam-v3-e2e-rnnt");
}

// One damaged model: rnnt picks the base file, edit breaks it, and message is what the log must
// contain. The message may be a fragment, as "hop_length=0" is, so a case need not repeat the
// whole line.
struct Refusal {
    const char * name;
    bool rnnt;
    std::function<void(GgufEdit &)> edit;
    const char * message;
};

class GigaamRefusal : public ::testing::TestWithParam<Refusal> {};

// The log capture starts after the copy is written and before the load, so the message is looked
// for in what the load itself logs. The out pointer must still be null after a refusal, or a
// caller could free or use a half-built model.
TEST_P(GigaamRefusal, DamagedFileIsRefusedWithItsMessage) {
    const Refusal & r = GetParam();
    const std::string path = edited(r.rnnt ? rnnt_model() : ctc_model(), r.name, r.edit);
    LogCapture log;
    harkwell_model * m = nullptr;
    EXPECT_EQ(harkwell_model_load_file(path.c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << r.name;
    EXPECT_EQ(m, nullptr);
    EXPECT_TRUE(log.has(r.message)) << r.name << "\n" << log.dump();
}

// Each case changes a single key or tensor and leaves the rest valid, so the expected message
// belongs to that one check.
INSTANTIATE_TEST_SUITE_P(
    Load, GigaamRefusal,
    ::testing::Values(
        Refusal{"head_upper", false, [](GgufEdit & e) { e.str("stt.gigaam.head_kind", "CTC"); },
                "gigaam: unsupported stt.gigaam.head_kind=CTC"},
        Refusal{"heads_5", false, [](GgufEdit & e) { e.u32("stt.gigaam.encoder.n_heads", 5); },
                "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=5)"},
        Refusal{"heads_0", false, [](GgufEdit & e) { e.u32("stt.gigaam.encoder.n_heads", 0); },
                "gigaam: invariant d_model % n_heads != 0 (d_model=32, n_heads=0)"},
        Refusal{"attention", false, [](GgufEdit & e) { e.str("stt.gigaam.encoder.self_attention_model", "rel_pos"); },
                "gigaam: unsupported self_attention_model=rel_pos (expected rotary)"},
        Refusal{"no_dither", false, [](GgufEdit & e) { e.remove("stt.frontend.dither"); }, "stt.frontend.dither"},
        Refusal{"ctc_feat_in", false, [](GgufEdit & e) { e.u32("stt.gigaam.head.feat_in", 16); },
                "gigaam: ctc head.feat_in (16) != encoder.d_model (32)"},
        Refusal{"pred_vocab", true, [](GgufEdit & e) { e.u32("stt.gigaam.predictor.vocab", 7); },
                "gigaam: pred_vocab (7) != joint_n_classes (21)"},
        // Sizes the front end frames with and the graph pads with.
        Refusal{"window_wider_than_fft", false, [](GgufEdit & e) { e.u32("stt.frontend.win_length", 401); },
                "gigaam: frontend geometry invalid (num_mels=8 n_fft=400 win_length=401 hop_length=160"},
        Refusal{"hop_zero", false, [](GgufEdit & e) { e.u32("stt.frontend.hop_length", 0); }, "hop_length=0"},
        Refusal{"mels_wrap", false, [](GgufEdit & e) { e.u32("stt.frontend.num_mels", 0x80000000u); },
                "num_mels=-2147483648"},
        Refusal{"conv_kernel_even", false, [](GgufEdit & e) { e.u32("stt.gigaam.encoder.conv_kernel", 4); },
                "gigaam: encoder geometry invalid (n_layers=3 d_model=32 d_ff=48 conv_kernel=4"},
        Refusal{"feat_in", false, [](GgufEdit & e) { e.u32("stt.gigaam.encoder.feat_in", 9); }, "feat_in=9 num_mels=8"},
        Refusal{"no_lstm", true, [](GgufEdit & e) { e.u32("stt.gigaam.predictor.n_layers", 0); },
                "gigaam: rnnt geometry invalid (pred_hidden=16 pred_n_layers=0"},
        Refusal{"many_layers", false, [](GgufEdit & e) { e.u32("stt.gigaam.encoder.n_layers", 100000000); },
                "stt.gigaam.encoder.n_layers = 100000000 is outside 1 .. "},
        Refusal{"missing_lstm", true, [](GgufEdit & e) { e.drop("pred.lstm.0.Wh"); }, "pred.lstm.0.Wh"},
        Refusal{"bank_shape", false, [](GgufEdit & e) { e.u32("stt.frontend.n_fft", 512); }, "frontend.mel_filterbank"}),
    [](const auto & info) { return std::string(info.param.name); });

TEST(GigaamHostile, ExtremeSizeKeysLoadAndRunOrAreRefused) {
    const std::vector<float> b = audio("audio_b.f32");
    // The sweep loads and runs the model again and again, so the clip is cut to 3200 samples, 200
    // ms at 16 kHz. The kit clip must be at least that long for the iterator range to be valid.
    const std::vector<float> head(b.begin(), b.begin() + 3200);
    sweep_u32_keys(ctc_model(), "gigaam_ctc", head);
    sweep_u32_keys(rnnt_model(), "gigaam_rnnt", head);
}

// A front end over hand-made window and bank.
gg::GigaamMelFrontend frontend(int n_fft, int win, int hop, int mels, float window_value, float bank_value) {
    gg::GigaamMelFrontend f;
    // A real signal's spectrum has n_fft / 2 + 1 distinct bins: 201 for 400, and 13 for the odd
    // length 25 with integer division.
    f.n_bins = n_fft / 2 + 1;
    f.num_mels = mels;
    f.n_fft = n_fft;
    f.win_length = win;
    f.hop_length = hop;
    f.window.assign(static_cast<size_t>(win), window_value);
    f.filterbank.assign(static_cast<size_t>(mels) * f.n_bins, bank_value);
    return f;
}

TEST(GigaamFrontend, FramesClampsAndTheFft) {
    const gg::GigaamMelFrontend f = frontend(400, 400, 160, 2, 1.0f, 0.01f);
    std::vector<float> out;
    int32_t F = -1;
    // Frames are counted without padding as (n - 400) / 160 + 1. So 719 samples give 319 / 160 + 1
    // = 2 frames, and one more sample completes the third.
    for (const auto & [n, frames] : {std::pair{400, 1}, {560, 2}, {719, 2}, {720, 3}}) {
        const std::vector<float> x(static_cast<size_t>(n), 0.1f);
        ASSERT_EQ(f.compute(x.data(), static_cast<uint64_t>(n), out, F, 3), 0) << n;
        EXPECT_EQ(F, frames) << n;
        EXPECT_EQ(out.size(), static_cast<size_t>(2 * frames));
    }
    // One sample less than a window is an error, reported as 1, and not an empty or padded result.
    // A null pointer gives the same code even when the count is enough.
    const std::vector<float> short_input(399, 0.1f);
    EXPECT_EQ(f.compute(short_input.data(), 399, out, F, 1), 1);
    EXPECT_EQ(f.compute(nullptr, 400, out, F, 1), 1);

    // An impulse has a flat spectrum of 1: a zero window gives ln(1e-9), a huge band ln(1e9).
    std::vector<float> impulse(400, 0.0f);
    impulse[0] = 1.0f;
    ASSERT_EQ(frontend(400, 400, 160, 1, 0.0f, 1.0f).compute(impulse.data(), 400, out, F, 1), 0);
    EXPECT_FLOAT_EQ(out[0], std::log(1e-9f));
    // All 201 bins add up to about 2e14 in the single band, far above the upper clamp, so the
    // logarithm is taken of 1e9.
    ASSERT_EQ(frontend(400, 400, 160, 1, 1.0f, 1e12f).compute(impulse.data(), 400, out, F, 1), 0);
    EXPECT_FLOAT_EQ(out[0], std::log(1e9f));

    // With one band per bin, the output is the log power spectrum of each windowed frame: against a plain
    // DFT, for frames in a partial last group of eight, an FFT length above the window, and an odd length.
    for (const auto & [n_fft, win, n] : {std::tuple{400, 400, 400 + 160 * 9}, {512, 400, 400 + 160 * 3}, {25, 25, 25 + 10 * 12}}) {
        // The three lengths give 10, 4 and 13 frames: one full group of eight and two left over,
        // less than one group, and one group and five. The odd length takes a shorter hop because
        // its window is only 25 samples.
        const int bins = n_fft / 2 + 1, hop = n_fft == 25 ? 10 : 160;
        gg::GigaamMelFrontend one_per_bin = frontend(n_fft, win, hop, bins, 1.0f, 0.0f);
        std::mt19937 rng(static_cast<unsigned>(n_fft));
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        // Random weights between 0 and 1 make the window asymmetric, so a window applied backwards
        // or shifted would change the spectrum and fail.
        for (float & v : one_per_bin.window) v = 0.5f + 0.5f * u(rng);
        // Ones on the diagonal make band k equal to bin k, which lets the mel output be compared
        // with a DFT bin directly.
        for (int k = 0; k < bins; ++k) one_per_bin.filterbank[static_cast<size_t>(k) * bins + k] = 1.0f;
        std::vector<float> x(static_cast<size_t>(n));
        for (float & v : x) v = u(rng);
        ASSERT_EQ(one_per_bin.compute(x.data(), static_cast<uint64_t>(n), out, F, 2), 0);
        ASSERT_EQ(F, (n - win) / hop + 1);
        for (int t = 0; t < F; ++t) {
            for (int k = 0; k < bins; ++k) {
                std::complex<double> want = 0.0;
                for (int j = 0; j < win; ++j)
                    want += static_cast<double>(x[static_cast<size_t>(t * hop + j)]) * one_per_bin.window[static_cast<size_t>(j)] *
                            std::polar(1.0, -2.0 * M_PI * j * k / n_fft);
                // The reference gets the same clamp as the front end, since a bin below 1e-9 could
                // not match otherwise. The comparison undoes the logarithm and is made on power.
                const double p = std::clamp(std::norm(want), 1e-9, 1e9);
                // Bins far below the frame's loudest lose relative precision in f32.
                ASSERT_NEAR(std::exp(out[static_cast<size_t>(k) * F + t]), p, 1e-5 * win + 1e-4 * p)
                    << "n_fft " << n_fft << " frame " << t << " bin " << k;
            }
        }
    }
}

// One weight type to run the encoder in. The tolerance applies to the encoder output; the mel
// bound is the same for every type.
struct GraphCase {
    const char * name;
    ggml_type type;
    double tolerance;
};

class GigaamGraphs : public ::testing::TestWithParam<GraphCase> {};

// The log-mel and the encoder output against the float64 reference; F32 greedy ids of both heads equal it.
TEST_P(GigaamGraphs, EncoderMatchesTorch) {
    const GraphCase c = GetParam();
    const auto g = golden(kFamily);
    for (const bool rnnt : {false, true}) {
        std::string path = rnnt ? rnnt_model() : ctc_model();
        // F32 runs the kit file itself; the other types run a copy whose weight matrices are
        // converted.
        if (c.type != GGML_TYPE_F32)
            path = edited(path, std::string(rnnt ? "rnnt_" : "ctc_") + c.name, [&](GgufEdit & e) {
                e.retype_if([&](const std::string & name, const ggml_tensor * t) {
                    // Only two-dimensional weights are converted. Vectors such as biases, tensors
                    // with a third dimension and the front end's tensors keep their type.
                    const bool matrix = t->ne[1] > 1 && name.rfind("frontend.", 0) != 0 && t->ne[2] == 1;
                    // Q8_0 packs values in blocks of 32, so a row must be a multiple of 32: a row
                    // of 32 is converted, while one of 48 stays as it was.
                    return matrix && (c.type != GGML_TYPE_Q8_0 || t->ne[0] % 32 == 0);
                }, c.type);
            });
        Loaded l(path);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        ASSERT_EQ(run(l, audio("audio_a.f32")), HARKWELL_OK);
        // The front end's tensors are left out of the conversion, so the log-mel must meet the
        // tight bound for every weight type.
        EXPECT_LE(rel_error(s.mel_features, f32_file(kit_dir(kFamily) + "/mel_a.f32")), 1e-5);
        EXPECT_LE(rel_error(s.encoded_host, f32_file(kit_dir(kFamily) + "/encoded_a.f32")), c.tolerance) << c.name;
        // Rounded weights may tip a close argmax to another token, so exact ids, times and text
        // are asked of F32 alone.
        if (c.type != GGML_TYPE_F32) continue;
        const std::string head = rnnt ? "rnnt" : "ctc";
        EXPECT_EQ(ids_of(s.tokens), g[head + "_ids_a"].get<std::vector<int32_t>>()) << head;
        const auto frames = g[head + "_frames_a"].get<std::vector<int64_t>>();
        ASSERT_EQ(s.tokens.size(), frames.size());
        // A frame's end past the audio's end is the audio's end.
        const int64_t end_ms = (static_cast<int64_t>(audio("audio_a.f32").size()) * 1000 + 15999) / 16000;
        for (size_t i = 0; i < frames.size(); ++i) {
            // One encoder frame covers 40 ms, so frame 3 runs from 120 to 160 ms. Start and end
            // are both limited to the audio's length, which is rounded up: 16001 samples count as
            // 1001 ms.
            EXPECT_EQ(s.tokens[i].t0_ms, std::min(frames[i] * 40, end_ms));
            EXPECT_EQ(s.tokens[i].t1_ms, std::min(frames[i] * 40 + 40, end_ms));
        }
        EXPECT_EQ(std::string(harkwell_raw_text(l.session)), g[head + "_text_a"].get<std::string>());
        // The text begins with a word mark: the full text drops the space it became; a token keeps its piece.
        EXPECT_EQ(std::string(" ") + harkwell_full_text(l.session), harkwell_raw_text(l.session));
        EXPECT_EQ(s.tokens[0].text, "\xE2\x96\x81\xD0\xBF\xD1\x80\xD0\xB8");
        EXPECT_EQ(harkwell_returned_timestamp_kind(l.session), HARKWELL_TIMESTAMPS_TOKEN);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, GigaamGraphs,
                         ::testing::Values(GraphCase{"f32", GGML_TYPE_F32, 1e-4}, GraphCase{"f16", GGML_TYPE_F16, 1e-2},
                                           GraphCase{"q8_0", GGML_TYPE_Q8_0, 1e-2}),
                         [](const auto & info) { return std::string(info.param.name); });

// Random host weights of a small transducer (H 6, J 7, C 5, d 4).
struct Transducer {
    gg::GigaamHParams hp;
    gg::HostDecoderWeights host;
};

// All weights come from one generator in the order of the fill calls, so moving a call changes the
// weights that every seed stands for.
Transducer random_transducer(uint32_t seed) {
    Transducer t;
    t.hp.d_model = 4;
    t.hp.pred_hidden = 6;
    t.hp.joint_hidden = 7;
    // The last class, 4, is the blank. The predictor's vocabulary has the same size, as the loader
    // demands of a real file, so the embedding has five rows.
    t.hp.joint_n_classes = t.hp.pred_vocab = 5;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    auto fill = [&](std::vector<float> & v, size_t n) {
        v.resize(n);
        for (float & x : v) x = u(rng);
    };
    const size_t H = 6, J = 7, C = 5, d = 4;
    fill(t.host.embed, C * H);
    // The reference points into the vector, so adding a second layer while it is in use would
    // leave it dangling.
    host_decode::LstmLayer & l = t.host.lstm.emplace_back();
    l.n_in = l.hidden = 6;
    // An LSTM has four sets of weights, one for each of its three gates and one for the cell
    // input, hence 4 * 6 * 6 = 144 values.
    fill(l.wx, 4 * H * H);
    fill(l.wh, 4 * H * H);
    fill(l.bias, 4 * H);
    host_decode::Joint & j = t.host.joint;
    // These sizes repeat d, H, J and C above and must change with them, since the arrays below are
    // filled by those constants.
    j.d_enc = 4;
    j.d_pred = 6;
    j.hidden = 7;
    j.n_out = 5;
    fill(j.enc_w, J * d);
    fill(j.enc_b, J);
    fill(j.pred_w, J * H);
    fill(j.pred_b, J);
    fill(j.out_w, C * J);
    fill(j.out_b, C);
    return t;
}

// Frame by frame: the predictor from the committed state and the last symbol, at most max symbols a frame.
void naive_rnnt(const Transducer & t, const std::vector<float> & enc, int T, int max_symbols, std::vector<int32_t> & ids,
                std::vector<int32_t> & frames) {
    const int H = 6, J = 7, C = 5, d = 4;
    const auto & j = t.host.joint;
    std::vector<float> h(H, 0.0f), c(H, 0.0f), h2(H), c2(H), gates, x(H), e(J), p(J), scratch, logits(C);
    for (int f = 0; f < T; ++f) {
        // A limit of zero or less means no limit, and then a frame ends only when the blank wins.
        for (int n = 0; max_symbols <= 0 || n < max_symbols; ++n) {
            // Before the first symbol the predictor gets zeros and not an embedding row. The last
            // symbol is read from the output itself, so ids must be empty on entry.
            for (int k = 0; k < H; ++k) x[k] = ids.empty() ? 0.0f : t.host.embed[ids.back() * H + k];
            // The step writes to h2 and c2 and leaves h and c alone. A blank can then drop the new
            // state, and the next frame starts again from the committed one.
            host_decode::lstm_step(t.host.lstm[0], x.data(), h.data(), c.data(), h2.data(), c2.data(), gates);
            for (int a = 0; a < J; ++a) {
                e[a] = j.enc_b[a];
                for (int b = 0; b < d; ++b) e[a] += j.enc_w[a * d + b] * enc[f * d + b];
            }
            host_decode::joint_pred_proj(j, h2.data(), p.data());
            host_decode::joint_logits(j, e.data(), p.data(), scratch, logits.data());
            const int32_t k = host_decode::argmax(logits.data(), C);
            // The blank ends the frame before anything is stored, so neither the symbol history
            // nor the predictor state moves.
            if (k == C - 1) break;
            ids.push_back(k);
            frames.push_back(f);
            // Only an emitted symbol commits the state, and the next try on this same frame
            // continues from it.
            h = h2;
            c = c2;
        }
    }
}

TEST(GigaamDecode, LookAheadTransducerEqualsNaiveGreedy) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
        Transducer t = random_transducer(seed);
        const int T = 70;  // more than two look-ahead blocks
        std::mt19937 rng(seed + 100);
        std::normal_distribution<float> n(0.0f, 1.5f);
        std::vector<float> enc(static_cast<size_t>(T) * 4);
        for (float & v : enc) v = n(rng);
        // Seeds shift the blank's bias by -1, 0, 1 or 2: seed 4 gives -1 and seed 3 gives 2.
        // Look-ahead over runs of blanks and restarts after symbols both get exercised.
        t.host.joint.out_b[4] += static_cast<float>(seed % 4) - 1.0f;  // from mostly symbols to mostly blanks
        // A random predictor can settle on one symbol that never yields to the blank: every case has a limit.
        for (const int max_symbols : {1, 2, 10, 40}) {
            std::vector<int32_t> ids, frames, want_ids, want_frames;
            ASSERT_EQ(gg::decode_rnnt_greedy(t.host, t.hp, enc.data(), T, max_symbols, ids, frames), HARKWELL_OK);
            // The reference appends to its vectors and reads its last symbol from them, so they
            // are made anew for each limit.
            naive_rnnt(t, enc, T, max_symbols, want_ids, want_frames);
            EXPECT_EQ(ids, want_ids) << seed << " " << max_symbols;
            // Equal ids are not enough: a look-ahead that resumes at the wrong place in a block
            // could emit the right symbols on the wrong frames.
            EXPECT_EQ(frames, want_frames) << seed << " " << max_symbols;
        }
    }
}

TEST(GigaamDecode, AllBlankAndEndlessSymbols) {
    Transducer t = random_transducer(7);
    const int T = 40;
    std::vector<float> enc(static_cast<size_t>(T) * 4, 0.3f);
    std::vector<int32_t> ids, frames;
    t.host.joint.out_b[4] = 1e6f;  // blank wins everywhere
    ASSERT_EQ(gg::decode_rnnt_greedy(t.host, t.hp, enc.data(), T, 10, ids, frames), HARKWELL_OK);
    EXPECT_TRUE(ids.empty());
    // The blank's bias has to come down first, or it would tie with symbol 2 and the case would
    // depend on how argmax breaks ties.
    t.host.joint.out_b[4] = 0.0f;
    t.host.joint.out_b[2] = 1e6f;  // symbol 2 wins forever: ten a frame
    ASSERT_EQ(gg::decode_rnnt_greedy(t.host, t.hp, enc.data(), T, 10, ids, frames), HARKWELL_OK);
    // Only the limit ends a frame here, so 40 frames give 400 ids: entries 0 to 9 belong to frame
    // 0 and entry 10 opens frame 1.
    ASSERT_EQ(ids.size(), static_cast<size_t>(T) * 10);
    EXPECT_EQ(frames[9], 0);
    EXPECT_EQ(frames[10], 1);
    EXPECT_EQ(frames.back(), T - 1);
    // A decoder without an LSTM layer must be refused as an argument error. This comes last
    // because the weights are gone afterwards.
    t.host.lstm.clear();
    EXPECT_EQ(gg::decode_rnnt_greedy(t.host, t.hp, enc.data(), T, 10, ids, frames), HARKWELL_ERR_INVALID_ARGUMENT);
}

TEST(GigaamDecode, CtcCollapseAndHostShape) {
    gg::GigaamHParams hp;
    hp.d_model = hp.head_num_classes = 8;  // identity head: the frame's one-hot row is its label
    gg::HostDecoderWeights host;
    host.ctc_w.assign(64, 0.0f);
    // Index i * 9 is i * 8 + i, the diagonal of the 8 by 8 matrix, so each label's score is passed
    // through unchanged.
    for (int i = 0; i < 8; ++i) host.ctc_w[static_cast<size_t>(i) * 9] = 1.0f;
    host.ctc_b.assign(8, 0.0f);
    auto decode = [&](const std::vector<int> & labels, std::vector<int32_t> & ids, std::vector<int32_t> & frames) {
        std::vector<float> enc(labels.size() * 8, 0.0f);
        for (size_t t = 0; t < labels.size(); ++t) enc[t * 8 + static_cast<size_t>(labels[t])] = 1.0f;
        return gg::decode_ctc_greedy(host, hp, enc.data(), static_cast<int>(labels.size()), ids, frames);
    };
    std::vector<int32_t> ids, frames;
    // Label 7, the last class, is the blank. The second 5 merges with the first, the blank breaks
    // the run, and the 5 at frame 3 counts as new; each id keeps the frame where its run began.
    ASSERT_EQ(decode({5, 5, 7, 5}, ids, frames), HARKWELL_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{5, 5}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0, 3}));
    ASSERT_EQ(decode({5, 5, 5}, ids, frames), HARKWELL_OK);
    EXPECT_EQ(ids, (std::vector<int32_t>{5}));
    EXPECT_EQ(frames, (std::vector<int32_t>{0}));
    // With seven biases for eight classes the shape check must stop the decoder before it reads
    // past the end of the array.
    host.ctc_b.pop_back();
    LogCapture log;
    EXPECT_EQ(decode({1}, ids, frames), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has("gigaam decoder (ctc): host head shape mismatch (ctc_w=64 expected=64, ctc_b=7 expected=8)"))
        << log.dump();
}

TEST(GigaamRun, WarnsBeyondTwentyFiveSeconds) {
    Loaded l(ctc_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    // 400000 samples are exactly 25 s and must stay quiet. With 16 more, 1 ms, the warning
    // appears, though the length still prints as 25.0 s. Both clips run to the end: the limit
    // warns and does not refuse.
    for (const int32_t n : {400000, 400016}) {
        std::vector<float> x(static_cast<size_t>(n));
        for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
        LogCapture log;
        EXPECT_EQ(run(l, x), HARKWELL_OK);
        EXPECT_EQ(log.has("gigaam run: audio is 25.0 s, beyond the ~25 s window"), n > 400000) << n << log.dump();
    }
    EXPECT_EQ(run(l, std::vector<float>(319, 0.1f)), HARKWELL_ERR_INVALID_ARGUMENT);
}

// The family's batch function is called directly, so the old results are cleared here; otherwise a
// second batch on the same session could be counted together with the first. The count comes from
// pcm, and n must have an entry for each of its items.
harkwell_status run_batch(Loaded & l, const std::vector<const float *> & pcm, const std::vector<int32_t> & n) {
    l.session->batch_results.clear();
    return gg::arch.run_batch(l.session, pcm.data(), n.data(), static_cast<int32_t>(pcm.size()), nullptr);
}

// The answer is read from the graph context of the last run, so ask before release_scratch.
// Without a context the answer is false.
bool has_masks(const Loaded & l) {
    return l.session->compute_ctx != nullptr && ggml_get_tensor(l.session->compute_ctx, "enc.attn_pad_mask") != nullptr;
}

TEST(GigaamBatch, EqualAndUnequalLengthsEqualSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    for (const std::string & path : {ctc_model(), rnnt_model()}) {
        Loaded l(path);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        ASSERT_EQ(run(l, a), HARKWELL_OK);
        // The tokens are copied because the next run on this session replaces them.
        const std::vector<TokenEntry> ta = s.tokens;
        ASSERT_EQ(run(l, b), HARKWELL_OK);
        const std::vector<TokenEntry> tb = s.tokens;

        // Items of equal length need no padding, so the graph is built without masks. The next
        // batch mixes lengths and must have them, or padding would leak into the shorter item.
        ASSERT_EQ(run_batch(l, {a.data(), a.data()}, {na, na}), HARKWELL_OK);
        EXPECT_FALSE(has_masks(l));
        l.session->release_scratch();
        ASSERT_EQ(run_batch(l, {b.data(), a.data()}, {nb, na}), HARKWELL_OK);
        EXPECT_TRUE(has_masks(l));
        l.session->release_scratch();
        ASSERT_EQ(s.batch_results.size(), 2u);
        for (size_t i = 0; i < 2; ++i) {
            // The second batch was given as b, then a, so the expected results follow that order
            // and not the order of the serial runs.
            const auto & want = i == 0 ? tb : ta;
            const auto & got = s.batch_results[i].tokens;
            EXPECT_EQ(ids_of(got), ids_of(want)) << path << " " << i;
            ASSERT_EQ(got.size(), want.size());
            for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].t0_ms, want[k].t0_ms);
        }
    }
}

// However a batch is split into padded graphs (each item apart, the equal ones together, all in one, groups in
// any order), every item gets its serial run's tokens.
TEST(GigaamBatch, AnySplitIntoGraphsEqualsSerialRuns) {
    const std::vector<float> a = audio("audio_a.f32"), b = audio("audio_b.f32");
    const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
    using Groups = std::vector<std::vector<int>>;
    for (const std::string & path : {ctc_model(), rnnt_model()}) {
        Loaded l(path);
        ASSERT_EQ(l.status, HARKWELL_OK);
        auto & s = session_of(l);
        std::vector<std::vector<TokenEntry>> want;
        for (const auto * x : {&b, &a, &b}) {
            ASSERT_EQ(run(l, *x), HARKWELL_OK);
            want.push_back(s.tokens);
        }
        // Items 0 and 2 are the same clip, which gives the splits below a pair of equal length to
        // group.
        const std::vector<const float *> pcm{b.data(), a.data(), b.data()};
        const std::vector<int32_t> counts{nb, na, nb};
        for (const int lanes : {1, 3}) {
            // The third split runs item 1 first and then lists 2 before 0. Results must be put
            // back by item number, since filing them in graph order would swap the tokens.
            for (const Groups & split : {Groups{{0}, {1}, {2}}, Groups{{0, 2}, {1}}, Groups{{1}, {2, 0}}, Groups{{0, 1, 2}}}) {
                s.batch_results.clear();
                // The planner callback ignores the lengths it is given and returns the fixed
                // split, so the grouping is tested apart from the rule that normally chooses it.
                ASSERT_EQ(gg::run_batch_planned(l.session, pcm.data(), counts.data(), 3, nullptr,
                                                [&](const std::vector<int> &) { return split; }, lanes),
                          HARKWELL_OK);
                l.session->release_scratch();
                ASSERT_EQ(s.batch_results.size(), 3u);
                for (size_t i = 0; i < 3; ++i) {
                    const auto & got = s.batch_results[i].tokens;
                    EXPECT_EQ(s.batch_results[i].status, HARKWELL_OK);
                    EXPECT_EQ(ids_of(got), ids_of(want[i])) << path << " item " << i << " of split " << split.size();
                    ASSERT_EQ(got.size(), want[i].size());
                    for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].t0_ms, want[i][k].t0_ms);
                }
            }
        }
    }
}

TEST(GigaamBatch, LengthsFallbackAndAbort) {
    // Two halvings that round up give the lengths: 93 becomes 47 and then 24, and 100 becomes 50
    // and then 25. Without masks each item gets the full 25.
    EXPECT_EQ(gg::valid_lengths({93, 100}, 25, true), (std::vector<int>{24, 25}));
    EXPECT_EQ(gg::valid_lengths({93, 100}, 25, false), (std::vector<int>{25, 25}));
    Loaded l(ctc_model());
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = model_of(l);
    // The context is made with no_alloc set, so it holds tensor descriptions and no data. Shapes,
    // names and node types can be checked, but this graph cannot be computed.
    ggml_context * ctx = ggml_init({gg::compute_ctx_bytes(m.hp), nullptr, true});
    const gg::GigaamEncoderGraph g = gg::build_encoder_graph(ctx, m.w, m.hp, 100, "CPU", 2, true);
    ASSERT_NE(g.encoded, nullptr);
    EXPECT_EQ(g.encoded->ne[1], 25);
    // The first mask covers the frames after one halving, 50, while the output has 25 after both.
    EXPECT_EQ(g.pre_mask_s1->ne[0], 50);
    EXPECT_EQ(g.mid_index, 0);
    EXPECT_EQ(g.last_index, 2);
    EXPECT_STREQ(ggml_get_name(g.block0_out), "enc.block.0.out");
    ggml_free(ctx);
    // Fused attention only off the CPU and without masks.
    auto fused = [&](const char * backend, int batch, bool masks) {
        ggml_context * c = ggml_init({gg::compute_ctx_bytes(m.hp), nullptr, true});
        const gg::GigaamEncoderGraph eg = gg::build_encoder_graph(c, m.w, m.hp, 100, backend, batch, masks);
        int n = 0;
        // Each of the three blocks adds one fused attention node or none, so the count is 3 or 0.
        for (int i = 0; i < ggml_graph_n_nodes(eg.graph); ++i) n += ggml_graph_node(eg.graph, i)->op == GGML_OP_FLASH_ATTN_EXT;
        ggml_free(c);
        return n;
    };
    EXPECT_EQ(fused("CPU", 1, false), 0);
    EXPECT_EQ(fused("Vulkan0", 1, false), 3);
    EXPECT_EQ(fused("Vulkan0", 2, false), 3);
    EXPECT_EQ(fused("Vulkan0", 2, true), 0);
    gg::GigaamHParams one = m.hp;  // a single block is the last one and has no middle
    one.n_layers = 1;
    ctx = ggml_init({gg::compute_ctx_bytes(one), nullptr, true});
    // The weights still hold three blocks; the number built follows n_layers in the parameters
    // passed in.
    const gg::GigaamEncoderGraph g1 = gg::build_encoder_graph(ctx, m.w, one, 100, "CPU", 1, false);
    EXPECT_EQ(g1.mid_index, -1);
    EXPECT_EQ(g1.last_index, 0);
    EXPECT_EQ(g1.last_out, g1.block0_out);
    ggml_free(ctx);

    const std::vector<float> a = audio("audio_a.f32");
    auto & s = session_of(l);
    // A null item fails alone: the batch returns OK, the item carries its own error status, and
    // its neighbour still gets the full transcript.
    ASSERT_EQ(run_batch(l, {a.data(), nullptr}, {static_cast<int32_t>(a.size()), 100}), HARKWELL_OK);
    ASSERT_EQ(s.batch_results.size(), 2u);
    EXPECT_EQ(s.batch_results[0].status, HARKWELL_OK);
    EXPECT_EQ(ids_of(s.batch_results[0].tokens), golden(kFamily)["ctc_ids_a"].get<std::vector<int32_t>>());
    EXPECT_EQ(s.batch_results[1].status, HARKWELL_ERR_INVALID_ARGUMENT);
    // The callback asks for an abort every time, so the whole batch ends as aborted and leaves no
    // partial results. It stays set on the session, which is why nothing is run after it.
    l.session->abort_callback = [](void *) { return true; };
    EXPECT_EQ(run_batch(l, {a.data(), a.data()}, {static_cast<int32_t>(a.size()), static_cast<int32_t>(a.size())}),
              HARKWELL_ERR_ABORTED);
    EXPECT_TRUE(s.batch_results.empty());
    l.session->release_scratch();
}

TEST(GigaamBinding, TranscriptThroughHarkwellCpp) {
    auto model = harkwell_cpp::model::Model::load(rnnt_model(), HARKWELL_BACKEND_CPU);
    ASSERT_TRUE(model.has_value()) << model.error().text();
    EXPECT_EQ(model->arch(), "gigaam");
    auto session = model->session();
    ASSERT_TRUE(session.has_value()) << session.error().text();
    harkwell_cpp::session::RunOptions options;
    options.timestamps = HARKWELL_TIMESTAMPS_TOKEN;
    auto t = session->run(audio("audio_a.f32"), options);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    const auto g = golden(kFamily);
    // The binding returns the full text without its leading space, while the reference keeps it,
    // so the space is put back before comparing.
    EXPECT_EQ(" " + t->full_text, g["rnnt_text_a"].get<std::string>());
    EXPECT_EQ(t->tokens.size(), g["rnnt_ids_a"].size());
}

}  // namespace
}  // namespace harkwell::family_test::gigaam_test

// Legacy single-file Whisper models, written at test time: the kit's tiny model in the old format (the
// encoder must compute what the GGUF file's does), the names and ids each geometry implies, and damaged files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>

#include "ggml-cpu.h"
#include "gguf.h"
#include "support/log_capture.h"
#include "support/whisper_bin_writer.h"
#include "whisper_fixture.h"

namespace harkwell::family_test::whisper_bin_test {

using namespace whisper_fixture;
namespace {

using harkwell::testing::BinTensorSpec;
using harkwell::testing::LogCapture;
using harkwell::testing::WhisperBinWriter;

// Filled by position in the tests, so the field order matters: {51864, 1500, 32, 4, 2, 448, 2, 80}
// is a vocabulary of 51864, 1500 audio positions, width 32, 4 heads, 2 encoder layers, 448 text
// positions, 2 decoder layers and 80 mel bands. The single d and heads serve both the encoder and
// the decoder.
struct Geometry {
    int32_t n_vocab, n_audio_ctx, d, heads, enc_layers, n_text_ctx, dec_layers, n_mels;
};

// Copies the floats in host byte order. The explicit length keeps zero bytes, which fill most of
// the tests' weights.
std::string bytes_of(const std::vector<float> & v) {
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(float));
}

// Converts in one row to half precision, so the result has two bytes for each value, half of what
// bytes_of gives.
std::string f16_bytes(const std::vector<float> & v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    return std::string(reinterpret_cast<const char *>(h.data()), h.size() * sizeof(ggml_fp16_t));
}

// Every tensor of the format for a geometry, in the old names. `values(gguf name, count)` gives a tensor's
// values (empty: zeros). The token table is F16, the rest F32; convolution biases are [1, D] as the old
// files store them.
WhisperBinWriter legacy_file(const Geometry & g,
                             const std::function<std::vector<float>(const std::string &, size_t)> & values) {
    WhisperBinWriter w;
    // d and heads are written twice, once for the encoder and once for the decoder.
    w.hparams = {g.n_vocab, g.n_audio_ctx, g.d, g.heads, g.enc_layers, g.n_text_ctx, g.d, g.heads, g.dec_layers, g.n_mels, 0};
    w.mel_n_mel = g.n_mels;
    w.mel = values("frontend.mel_filterbank", static_cast<size_t>(g.n_mels) * 201);
    // Forces the exact filter bank size whatever the callback returned; an empty answer becomes
    // all zeros.
    w.mel.resize(static_cast<size_t>(g.n_mels) * 201, 0.0f);
    w.vocab.clear();
    // Only the 256 single-byte pieces are listed, far fewer than n_vocab. Names such as
    // <|notimestamps|> that the tests look up are not among these entries, so the loader has to
    // supply them from the geometry.
    for (int b = 0; b < 256; ++b) w.vocab.emplace_back(1, static_cast<char>(b));
    w.tensors.clear();
    // Takes the old name for the file and the GGUF name for the lookup in values. The value count
    // is the product of ne: {3, 80, 32} asks for 7680 floats. Type 1 stores them as F16, any other
    // type as F32, so this helper cannot write quantized data; the damage cases build such tensors
    // by hand.
    const auto add = [&](const std::string & bin, const std::string & gguf, std::vector<int32_t> ne, int32_t type = 0) {
        size_t n = 1;
        for (int32_t e : ne) n *= static_cast<size_t>(e);
        std::vector<float> v = values(gguf, n);
        // Pads a short or empty answer with zeros, so the payload always matches ne.
        v.resize(n, 0.0f);
        w.tensors.push_back(BinTensorSpec{bin, type, ne, 0, type == 1 ? f16_bytes(v) : bytes_of(v)});
    };
    // The feed-forward width is not a field of Geometry but always four times the model width: 128
    // for the kit's 32, the encoder_ffn_dim the load test expects.
    const int32_t D = g.d, F = 4 * g.d;
    add("encoder.positional_embedding", "enc.pos_emb.weight", {D, g.n_audio_ctx});
    add("encoder.conv1.weight", "enc.conv.0.weight", {3, g.n_mels, D});
    add("encoder.conv1.bias", "enc.conv.0.bias", {1, D});
    add("encoder.conv2.weight", "enc.conv.1.weight", {3, D, D});
    add("encoder.conv2.bias", "enc.conv.1.bias", {1, D});
    // Each row holds the old suffix, the GGUF suffix and a shape code for the lambda below. The
    // key projection has a weight but no bias, as in Whisper itself.
    const char * enc[][3] = {{"attn_ln.weight", "norm_attn.weight", "d"}, {"attn_ln.bias", "norm_attn.bias", "d"},
                             {"attn.query.weight", "attn.q.weight", "dd"}, {"attn.query.bias", "attn.q.bias", "d"},
                             {"attn.key.weight", "attn.k.weight", "dd"},   {"attn.value.weight", "attn.v.weight", "dd"},
                             {"attn.value.bias", "attn.v.bias", "d"},      {"attn.out.weight", "attn.out.weight", "dd"},
                             {"attn.out.bias", "attn.out.bias", "d"},      {"mlp_ln.weight", "norm_ffn.weight", "d"},
                             {"mlp_ln.bias", "norm_ffn.bias", "d"},        {"mlp.0.weight", "ffn.fc1.weight", "df"},
                             {"mlp.0.bias", "ffn.fc1.bias", "f"},          {"mlp.2.weight", "ffn.fc2.weight", "fd"},
                             {"mlp.2.bias", "ffn.fc2.bias", "d"}};
    // Turns a shape code into ne, input width first: "df" maps D inputs to F outputs and is {D,
    // F}. Whatever is not tested here ends as {F, D}, so a new code needs its own line before the
    // last return.
    const auto shape = [&](const std::string & s) -> std::vector<int32_t> {
        if (s == "d") return {D};
        if (s == "f") return {F};
        if (s == "dd") return {D, D};
        if (s == "df") return {D, F};
        return {F, D};
    };
    // For layer 0 the query row pairs "encoder.blocks.0.attn.query.weight" with
    // "enc.blocks.0.attn.q.weight".
    for (int l = 0; l < g.enc_layers; ++l)
        for (const auto & e : enc)
            add("encoder.blocks." + std::to_string(l) + "." + e[0], "enc.blocks." + std::to_string(l) + "." + e[1],
                shape(e[2]));
    add("encoder.ln_post.weight", "enc.final_norm.weight", {D});
    add("encoder.ln_post.bias", "enc.final_norm.bias", {D});
    add("decoder.positional_embedding", "dec.pos_emb.weight", {D, g.n_text_ctx});
    add("decoder.token_embedding.weight", "dec.token_embd.weight", {D, g.n_vocab}, 1);
    // Same layout as the encoder table, but the old plain "attn" becomes "self_attn" here, and the
    // cross-attention rows are added.
    const char * dec[][3] = {
        {"attn_ln.weight", "norm_self.weight", "d"}, {"attn_ln.bias", "norm_self.bias", "d"},
        {"attn.query.weight", "self_attn.q.weight", "dd"}, {"attn.query.bias", "self_attn.q.bias", "d"},
        {"attn.key.weight", "self_attn.k.weight", "dd"}, {"attn.value.weight", "self_attn.v.weight", "dd"},
        {"attn.value.bias", "self_attn.v.bias", "d"}, {"attn.out.weight", "self_attn.out.weight", "dd"},
        {"attn.out.bias", "self_attn.out.bias", "d"}, {"cross_attn_ln.weight", "norm_cross.weight", "d"},
        {"cross_attn_ln.bias", "norm_cross.bias", "d"}, {"cross_attn.query.weight", "cross_attn.q.weight", "dd"},
        {"cross_attn.query.bias", "cross_attn.q.bias", "d"}, {"cross_attn.key.weight", "cross_attn.k.weight", "dd"},
        {"cross_attn.value.weight", "cross_attn.v.weight", "dd"}, {"cross_attn.value.bias", "cross_attn.v.bias", "d"},
        {"cross_attn.out.weight", "cross_attn.out.weight", "dd"}, {"cross_attn.out.bias", "cross_attn.out.bias", "d"},
        {"mlp_ln.weight", "norm_ffn.weight", "d"}, {"mlp_ln.bias", "norm_ffn.bias", "d"},
        {"mlp.0.weight", "ffn.fc1.weight", "df"}, {"mlp.0.bias", "ffn.fc1.bias", "f"},
        {"mlp.2.weight", "ffn.fc2.weight", "fd"}, {"mlp.2.bias", "ffn.fc2.bias", "d"}};
    for (int l = 0; l < g.dec_layers; ++l)
        for (const auto & e : dec)
            add("decoder.blocks." + std::to_string(l) + "." + e[0], "dec.blocks." + std::to_string(l) + "." + e[1],
                shape(e[2]));
    add("decoder.ln.weight", "dec.final_norm.weight", {D});
    // Keep this tensor last: the "duplicate" damage case copies tensors.back() and expects the
    // loader to name decoder.ln.bias.
    add("decoder.ln.bias", "dec.final_norm.bias", {D});
    return w;
}

// The name picks the scratch directory, so files meant to exist side by side need different names.
// The stream is a temporary that closes at the end of its statement, so the file is complete
// before the path is returned.
std::string write_file(const std::string & name, const WhisperBinWriter & w) {
    const std::string path = harkwell::testing::scratch_dir("whisper_bin_" + name) + "/model.bin";
    std::ofstream(path, std::ios::binary) << w.bytes();
    return path;
}

// The kit's tiny model as a legacy English-only file: its weights, its filter bank, its token table padded
// with zero rows to the 51864 ids of the format.
std::string kit_as_legacy() {
    ggml_context * data = nullptr;
    // With no_alloc false the tensor data is read into the context returned through ctx, where the
    // lookup below finds it.
    gguf_context * gguf = gguf_init_from_file(whisper_model().c_str(), {.no_alloc = false, .ctx = &data});
    EXPECT_NE(gguf, nullptr);
    // Reads the data as float, so it suits F32 tensors only. A name the kit lacks gives an empty
    // vector, which legacy_file turns into zeros. The token table is stored row after row by id,
    // so growing it at the end adds zero rows for the high ids and leaves the existing ones in
    // place.
    const auto values = [&](const std::string & name, size_t n) {
        std::vector<float> v;
        const ggml_tensor * t = ggml_get_tensor(data, name.c_str());
        if (t == nullptr) return v;
        v.assign(static_cast<const float *>(t->data), static_cast<const float *>(t->data) + ggml_nelements(t));
        v.resize(n, 0.0f);
        return v;
    };
    const std::string path = write_file("kit", legacy_file({51864, 1500, 32, 4, 2, 448, 2, 80}, values));
    // legacy_file has copied the values by now. The metadata and the tensor context are separate
    // allocations, and each needs its own free.
    gguf_free(gguf);
    ggml_free(data);
    return path;
}

TEST(WhisperLegacy, KitModelLoadsAsEnglishOnlyAndEncodesAsItsGgufTwin) {
    const std::string path = kit_as_legacy();
    Loaded l(path);
    ASSERT_EQ(l.status, HARKWELL_OK);
    const auto & m = whisper_of(l);
    EXPECT_EQ(m.variant, "whisper.en") << "two encoder layers name no published size";
    EXPECT_FALSE(m.caps.lang_detect);
    EXPECT_FALSE(m.caps.translate);
    EXPECT_EQ(m.languages, std::vector<std::string>{"en"});
    EXPECT_TRUE(m.lang_token_ids.empty());
    const auto & hp = m.hparams;
    // -1 marks a token that an English-only vocabulary does not have.
    EXPECT_EQ(hp.transcribe_token_id, -1);
    EXPECT_EQ(hp.translate_token_id, -1);
    EXPECT_EQ(hp.decoder_start_token_id, 50257);
    EXPECT_EQ(hp.prev_sot_token_id, 50360);
    EXPECT_EQ(hp.no_timestamps_token_id, 50362);
    EXPECT_EQ(hp.encoder_ffn_dim, 128);
    EXPECT_EQ(hp.window, "hann_periodic");
    // Asserted rather than expected, because the next check steps back six entries from the end.
    ASSERT_EQ(hp.suppress_tokens.size(), 84u + 6u);
    EXPECT_EQ(std::vector<int32_t>(hp.suppress_tokens.end() - 6, hp.suppress_tokens.end()),
              (std::vector<int32_t>{50257, 50357, 50358, 50359, 50360, 50361}));
    EXPECT_EQ(hp.begin_suppress_tokens, (std::vector<int32_t>{220, 50256}));
    EXPECT_EQ(m.tok.eos_id, 50256);
    EXPECT_EQ(m.tok.find("<|notimestamps|>"), 50362);
    EXPECT_EQ(m.tok.find("<|0.00|>"), 50363);
    // Timestamps advance by 0.02 s, so 30 s is 1500 steps after <|0.00|>. That is id 51863, the
    // last of the 51864.
    EXPECT_EQ(m.tok.find("<|30.00|>"), 50363 + 1500);
    EXPECT_EQ(m.tok.find("<|transcribe|>"), -1) << "English-only files have no task pieces";
    EXPECT_EQ(m.weights.stem.conv0_b->ne[0], 32) << "the [1, D] bias is flattened";
    // ggml ignores only trailing dimensions of size 1, so an unflattened [1, 32] bias would count
    // as two.
    EXPECT_EQ(ggml_n_dims(m.weights.stem.conv0_b), 1);

    // The same encoder weights, filter bank and (computed) window as the GGUF file: the same output.
    auto & s = session_of(l);
    const std::vector<float> mel = mel_10s(m);
    int T_enc = 0;
    ASSERT_EQ(wh::run_whisper_encoder_on_window(s, m, mel.data(), 80, 300, false, T_enc), HARKWELL_OK);
    // T_enc is set by the encoder call above; the output holds 32 values, the model width, for
    // each of its frames.
    std::vector<float> enc(static_cast<size_t>(32) * T_enc);
    ggml_backend_tensor_get(s.enc_out.tensor, enc.data(), 0, enc.size() * sizeof(float));
    EXPECT_LE(rel_error(enc, f32_file(kit_dir(kWhisper) + "/encoder_300.f32")), 1e-4);
    s.release_scratch();

    // Ten seconds are one padded window of 3000 frames (a second one only where the segments end early).
    const std::vector<float> audio = repeated(10.0);
    harkwell_run_params p;
    harkwell_run_params_init(&p);
    p.language = "en";
    ASSERT_EQ(harkwell_run(l.session, audio.data(), static_cast<int32_t>(audio.size()), &p), HARKWELL_OK);
    ASSERT_FALSE(s.chunk_traces.empty());
    EXPECT_EQ(s.chunk_traces[0].start_ms, 0);
    EXPECT_EQ(s.chunk_traces[0].end_ms, 30000);
}

// All weights are zero, since only the names and ids derived from the header are checked. The
// 51864 vocabulary gives the ".en" ending, and the encoder depth gives the size: 4 is tiny, 6 is
// base, 32 is large. At 51866 the decoder depth separates turbo (4 layers) from large-v3 (32).
// Five encoder layers match no size and leave plain "whisper.en".
TEST(WhisperLegacy, GeometryNamesTheVariantAndTheIds) {
    struct Row {
        Geometry g;
        const char * variant;
        size_t languages;
        int32_t no_timestamps;
    };
    const auto zeros = [](const std::string &, size_t) { return std::vector<float>{}; };
    for (const Row & r : {Row{{51864, 8, 8, 2, 4, 8, 1, 80}, "whisper-tiny.en", 1, 50362},
                          Row{{51865, 8, 8, 2, 6, 8, 1, 80}, "whisper-base", 99, 50363},
                          Row{{51866, 8, 8, 2, 32, 8, 4, 128}, "whisper-large-v3-turbo", 100, 50364},
                          Row{{51866, 8, 8, 2, 32, 8, 32, 128}, "whisper-large-v3", 100, 50364},
                          Row{{51865, 8, 8, 2, 32, 8, 2, 80}, "whisper-large", 99, 50363},
                          Row{{51864, 8, 8, 2, 5, 8, 1, 80}, "whisper.en", 1, 50362}}) {
        Loaded l(write_file(r.variant, legacy_file(r.g, zeros)));
        ASSERT_EQ(l.status, HARKWELL_OK) << r.variant;
        const auto & m = whisper_of(l);
        EXPECT_EQ(m.variant, r.variant);
        EXPECT_EQ(m.languages.size(), r.languages) << r.variant;
        EXPECT_EQ(m.hparams.no_timestamps_token_id, r.no_timestamps) << r.variant;
        // The first timestamp directly follows the no-timestamps token. Both move up with the
        // vocabulary: 51865 gives 50363 and 50364, 51866 gives 50364 and 50365.
        EXPECT_EQ(m.tok.find("<|0.00|>"), r.no_timestamps + 1) << r.variant;
        // The English-only rows have no language ids, and front() on an empty vector would be
        // undefined.
        if (r.languages > 1) {
            EXPECT_EQ(m.lang_token_ids.front(), 50259);
            EXPECT_EQ(m.tok.find("<|zh|>"), 50260);
            // Counted from the end of the vocabulary, because an added language shifts the task
            // tokens: 51865 gives 50359, 51866 gives 50360.
            EXPECT_EQ(m.hparams.transcribe_token_id, r.g.n_vocab - 1506);
            EXPECT_TRUE(m.caps.lang_detect);
        }
    }
}

TEST(WhisperLegacy, DamagedFilesAreRefused) {
    const auto zeros = [](const std::string &, size_t) { return std::vector<float>{}; };
    const Geometry tiny{51864, 8, 8, 2, 1, 8, 1, 80};
    // damage edits a complete, valid writer before it is serialized; message must then appear in
    // the captured log.
    struct Case {
        const char * name;
        std::function<void(WhisperBinWriter &)> damage;
        const char * message;
    };
    const Case cases[] = {
        {"extra tensors",
         [](WhisperBinWriter & w) {
             // Sixteen bytes are four F32 values, so both extras are well formed and only their
             // names are wrong. The message names the decoder one although it is added second: the
             // report goes by name, not by file order.
             w.tensors.push_back({"encoder.extra", 0, {4}, 0, std::string(16, '\0')});
             w.tensors.push_back({"decoder.extra", 0, {4}, 0, std::string(16, '\0')});
         },
         "whisper-bin: unconsumed .bin tensor \"decoder.extra\" — this loader does not yet support it"},
        {"missing ln bias",
         [](WhisperBinWriter & w) {
             std::erase_if(w.tensors, [](const BinTensorSpec & t) { return t.name == "decoder.ln.bias"; });
         },
         "whisper-bin: missing tensor \"decoder.ln.bias\" (canonical \"dec.final_norm.bias\") — .bin is incomplete or not a whisper model"},
        {"duplicate", [](WhisperBinWriter & w) { w.tensors.push_back(w.tensors.back()); },
         "whisper-bin: duplicate tensor \"decoder.ln.bias\" in .bin"},
        // 32 Q4_0 values in rows of 16: whole blocks in total, never in a row.
        {"split blocks",
         [](WhisperBinWriter & w) {
             // A Q4_0 block packs 32 values into 18 bytes, so the payload size fits the element
             // count and only the row length gives the tensor away.
             for (auto & t : w.tensors)
                 if (t.name == "encoder.ln_post.bias") t = {t.name, 2, {16, 2}, 0, std::string(18, '\0')};
         },
         "whisper-bin: tensor \"encoder.ln_post.bias\" ne[0]=16 is not a whole number of q4_0 blocks"},
        {"short table",
         [](WhisperBinWriter & w) {
             // 8 x 4 floats are exactly 128 bytes, so the tensor agrees with itself and fails only
             // against the 8 text positions in the header.
             for (auto & t : w.tensors)
                 if (t.name == "decoder.positional_embedding") t = {t.name, 0, {8, 4}, 0, std::string(128, '\0')};
         },
         "whisper: tensor \"dec.pos_emb.weight\" shape mismatch: expected ne[1]=8, got 4"},
    };
    for (const Case & c : cases) {
        // Built anew for each case, so one damage never carries over into the next.
        WhisperBinWriter w = legacy_file(tiny, zeros);
        c.damage(w);
        // Must exist before the load, or the message would not be captured.
        LogCapture log;
        harkwell_model * m = nullptr;
        EXPECT_EQ(harkwell_model_load_file(write_file(c.name, w).c_str(), nullptr, &m), HARKWELL_ERR_GGUF_LOAD) << c.name;
        EXPECT_EQ(m, nullptr);
        EXPECT_TRUE(log.has(c.message)) << c.name << "\n" << log.dump();
    }
    // Null pointers are reported as a bad argument, unlike the load error that damaged files give.
    EXPECT_EQ(wh::load_from_bin("x", nullptr, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace harkwell::family_test::whisper_bin_test

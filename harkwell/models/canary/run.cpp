// Canary runs: the shared encoder-decoder run of core with Canary's graphs, prompt and texts.
#include <cstdio>
#include <tuple>

#include "core/harkwell_debug.h"
#include "core/log.h"
#include "models/canary/canary.h"

namespace harkwell::canary {

namespace {

// Lists the encoder tensors to dump, each with a file-style name, a stage name and its tensor.
std::vector<encdec::Tap> encoder_taps(const EncoderGraph & e, int n_layers) {
    std::vector<encdec::Tap> taps = {{"enc.pre_encode.out", "encoder.pre_encode", e.tap_pre_encode},
                                     {"enc.block.0.out", "encoder.block0.out", e.tap_block_first}};
    char name[64], stage[64];
    // The middle and last blocks carry their real index in the name: with n_layers = 32 they
    // become enc.block.16.out and enc.block.31.out.
    for (auto [t, l] : {std::pair{e.tap_block_mid, n_layers / 2}, std::pair{e.tap_block_last, n_layers - 1}}) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "encoder.block%d.out", l);
        taps.push_back({name, stage, t});
    }
    taps.push_back({"enc.native", "encoder.native_out", e.tap_final});
    taps.push_back({"enc.final", "encoder.final", e.output});
    return taps;
}

// Walks all k_layer_taps slots and three sublayers per slot, filling the layer number into the
// format strings.
std::vector<encdec::Tap> decoder_taps(const DecoderGraph & d) {
    std::vector<encdec::Tap> out;
    char name[96], stage[96];
    for (int l = 0; l < k_layer_taps; ++l) {
        const size_t i = static_cast<size_t>(l);
        const std::tuple<ggml_tensor *, const char *, const char *> taps[] = {
            {d.tap_self_attn_out[i], "dec.layer.%d.self_attn.out", "decoder.layer%d.self_attn"},
            {d.tap_cross_attn_out[i], "dec.layer.%d.cross_attn.out", "decoder.layer%d.cross_attn"},
            {d.tap_ffn_out[i], "dec.layer.%d.ffn.out", "decoder.layer%d.ffn"}};
        for (const auto & [t, n, st] : taps) {
            // A null slot means the graph set no tap there, so it gets no entry.
            if (t == nullptr) continue;
            std::snprintf(name, sizeof name, n, l);
            std::snprintf(stage, sizeof stage, st, l);
            out.push_back({name, stage, t});
        }
    }
    return out;
}

}  // namespace

// Decodes the same ids twice: raw keeps every token, while full leaves out control tokens unless
// keep_control is set.
void texts_of(const CanaryModel & m, const std::vector<int32_t> & ids, bool keep_control, std::string & raw,
              std::string & full) {
    raw = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
    std::vector<int32_t> kept;
    for (int32_t id : ids)
        if (keep_control || !m.tok.is_control(id)) kept.push_back(id);
    full = m.tok.decode(kept.data(), static_cast<int>(kept.size()));
    // One leading space goes, so " hello" becomes "hello"; a second space would stay. The raw text
    // is not trimmed.
    if (!full.empty() && full[0] == ' ') full.erase(0, 1);
}

// Describes Canary to the shared run code through limits and callbacks. Both lambdas hold the
// model by reference, so the model must outlive the returned record.
encdec::RunFamily run_family(const CanaryModel & m) {
    encdec::RunFamily f = encdec::run_family_of(m, "canary", encoder_taps, decoder_taps);
    f.max_positions = m.hp.max_position;
    f.width = m.hp.decoder_d_model;
    f.max_tokens = k_max_tokens;
    f.predict_t_enc = canary_predict_t_enc;
    f.prompt = [&m](const harkwell_run_params * p, std::vector<int32_t> & out, bool log) {
        return resolve_prompt(m, p, out, log);
    };
    // Null run parameters count as not keeping special tokens.
    f.texts_of = [&m](const std::vector<int32_t> & ids, const harkwell_run_params * p, std::string & raw,
                      std::string & full) { texts_of(m, ids, p != nullptr && p->keep_special_tokens, raw, full); };
    return f;
}

// Encodes one utterance through the same family record as full runs, so both use the same encoder
// graph hooks and limits.
harkwell_status encode_one_to_host(CanarySession & s, const CanaryModel & m, const std::vector<float> & mel,
                                   int n_frames, std::vector<float> & out, int & out_frames, int64_t & encode_us) {
    return encdec::encode_to_host(run_family(m), s, mel, n_frames, out, out_frames, encode_us, true);
}

}  // namespace harkwell::canary

// Cohere runs: the fixed prompt of ten pieces, and the shared encoder-decoder run of core with Cohere's graphs
// and texts.
#include <cstdio>

#include "core/log.h"
#include "models/cohere/cohere.h"

namespace harkwell::cohere {

namespace {

// Supplies this family's half of the encoder-decoder run. run_family starts from the shared
// defaults, sets the limits, and plugs in a prompt builder and a detokenizer. The two tap
// functions pair a tensor name and a stage name with a graph tensor, so intermediate values can be
// reported. The prompt callback goes through build_prompt and logs the piece that the vocabulary
// lacks. Both callbacks hold the model by reference, so the model must outlive the returned
// RunFamily.
std::vector<encdec::Tap> encoder_taps(const EncoderGraph & e, int n_layers) {
    char mid[64], last[64];
    std::snprintf(mid, sizeof mid, "enc.block.%d.out", n_layers / 2 - 1);
    std::snprintf(last, sizeof last, "enc.block.%d.out", n_layers - 1);
    return {{"enc.pre_encode.out", "encoder.pre_encode", e.tap_pre_encode},
            {"enc.block.0.out", "encoder.block0.out", e.tap_block_first},
            {mid, "encoder.block_mid.out", e.tap_block_mid},
            {last, "encoder.block_last.out", e.tap_block_last},
            {"enc.final", "encoder.final", e.tap_final},
            {"enc_dec_proj.out", "encoder.enc_dec_proj", e.output}};
}

std::vector<encdec::Tap> decoder_taps(const DecoderGraph & d) {
    std::vector<encdec::Tap> out = {{"dec.token_emb", "decoder.embedding", d.tap_token_emb},
                                    {"dec.pos_emb", "decoder.position_embedding", d.tap_pos_emb},
                                    {"dec.embed_norm", "decoder.embed_norm", d.tap_embed_norm}};
    char name[64], stage[64];
    for (int l = 0; l < k_block_taps; ++l) {
        // Slots without a tensor are skipped, but the names use l and not the count of taps. If
        // slot 1 is null, slot 2 is still listed as "dec.block.2.out".
        if (d.tap_block_out[static_cast<size_t>(l)] == nullptr) continue;
        std::snprintf(name, sizeof name, "dec.block.%d.out", l);
        std::snprintf(stage, sizeof stage, "decoder.block%d.out", l);
        out.push_back({name, stage, d.tap_block_out[static_cast<size_t>(l)]});
    }
    out.push_back({"dec.out_before_head", "decoder.out_before_head", d.tap_out_before_head});
    out.push_back({"dec.logits_raw", "decoder.logits_raw", d.tap_logits_raw});
    // The graph may use one tensor for both logits; it is then listed once, as the raw logits.
    if (d.tap_logits != d.tap_logits_raw) out.push_back({"dec.logits", "decoder.logits", d.tap_logits});
    return out;
}

}  // namespace

harkwell_status build_prompt(const CohereModel & m, const char * language, std::vector<int32_t> & out,
                             std::string * missing) {
    // Only a null language falls back to "en". An empty string is kept and gives "<||>", which
    // must be found in the vocabulary like the rest.
    const std::string lang = "<|" + std::string(language != nullptr ? language : "en") + "|>";
    // The order is fixed and the language piece stands twice in a row: "de" puts "<|de|>" at
    // indexes 4 and 5.
    const std::string pieces[] = {"\u2581",          "<|startofcontext|>", "<|startoftranscript|>",
                                  "<|emo:undefined|>", lang,                 lang,
                                  "<|pnc|>",         "<|noitn|>",          "<|notimestamp|>",
                                  "<|nodiarize|>"};
    out.clear();
    for (const std::string & p : pieces) {
        const int id = m.tok.find(p);
        // One unknown piece fails the whole prompt. out is emptied again so that the caller never
        // gets a partial prompt, and missing names the first piece not found.
        if (id < 0) {
            if (missing != nullptr) *missing = p;
            out.clear();
            return HARKWELL_ERR_INVALID_ARGUMENT;
        }
        out.push_back(id);
    }
    return HARKWELL_OK;
}

encdec::RunFamily run_family(const CohereModel & m) {
    encdec::RunFamily f = encdec::run_family_of(m, "cohere", encoder_taps, decoder_taps);
    f.warn_at_bound = false;
    f.quiet_batch_encoder = true;
    f.max_positions = m.hp.max_seq_len;
    f.width = m.hp.hidden_size;
    f.max_tokens = k_max_tokens;
    f.predict_t_enc = cohere_predict_t_enc;
    f.prompt = [&m](const harkwell_run_params * p, std::vector<int32_t> & out, bool log) {
        std::string missing;
        const harkwell_status st = build_prompt(m, p != nullptr ? p->language : nullptr, out, &missing);
        if (st != HARKWELL_OK && log)
            log_msg(HARKWELL_LOG_ERROR, "cohere run: unknown prompt token '%s'", missing.c_str());
        return st;
    };
    f.texts_of = [&m](const std::vector<int32_t> & ids, const harkwell_run_params *, std::string & raw,
                      std::string & full) {
        raw = m.tok.decode(ids.data(), static_cast<int>(ids.size()));
        // Removes one leading space at most, so " hello" becomes "hello" and raw still has the
        // space.
        full = !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw;
    };
    return f;
}

}  // namespace harkwell::cohere

// Moss weights: every tensor bound by name, type and shape in table order; the first failing group ends
// the binding.
#include "core/log.h"
#include "core/weights.h"
#include "models/moss/moss.h"

namespace harkwell::moss {

namespace {

const std::vector<ggml_type> kF32{GGML_TYPE_F32};
const std::vector<ggml_type> kConv{GGML_TYPE_F32, GGML_TYPE_F16};

std::string at(const char * format, int i) { return core::Binder::name(format, i); }

int64_t tensor_count(ggml_context * ctx) {
    int64_t n = 0;
    for (ggml_tensor * t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) ++n;
    return n;
}

}  // namespace

harkwell_status build_moss_weights(ggml_context * ctx, const MossHParams & hp, MossWeights & w) {
    if (ctx == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const auto & M = core::matrix_types();
    // Each layer binds tensors of its own: a count beyond the file's tensors is refused before the block
    // vectors are sized from it.
    const int64_t n_tensors = tensor_count(ctx);
    for (const auto & [key, n] : {std::pair{"stt.moss.encoder.n_layers", hp.encoder_n_layers},
                                  std::pair{"stt.moss.decoder.n_layers", hp.dec.n_layers}}) {
        if (n > n_tensors) {
            log_msg(HARKWELL_LOG_ERROR, "moss: %s (%d) exceeds the %lld tensors of the file", key, n,
                    static_cast<long long>(n_tensors));
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    core::Binder b(ctx, "moss");
    const int64_t d = hp.encoder_d_model, F = hp.encoder_ffn_dim, n_mels = hp.encoder_num_mel_bins;
    w.conv0_w = b.req("enc.conv.0.weight", kConv, {3, n_mels, d});
    if (b.ok()) w.conv0_b = b.req("enc.conv.0.bias", kF32, {d});
    if (b.ok()) w.conv1_w = b.req("enc.conv.1.weight", kConv, {3, d, d});
    if (b.ok()) w.conv1_b = b.req("enc.conv.1.bias", kF32, {d});
    if (b.ok()) w.pos_emb = b.req("enc.pos_emb.weight", kF32, {d, hp.encoder_max_source_positions});
    if (b.ok()) w.final_norm_w = b.req("enc.final_norm.weight", kF32, {d});
    if (b.ok()) w.final_norm_b = b.req("enc.final_norm.bias", kF32, {d});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    w.enc_blocks.assign(static_cast<size_t>(hp.encoder_n_layers), {});
    for (int i = 0; i < hp.encoder_n_layers; ++i) {
        MossEncBlock & e = w.enc_blocks[static_cast<size_t>(i)];
        const struct {
            const char * name;
            ggml_tensor ** slot;
            const std::vector<ggml_type> * types;
            std::vector<int64_t> ne;
        } rows[] = {
            {"enc.blocks.%d.norm_attn.weight", &e.norm_attn_w, &kF32, {d}},
            {"enc.blocks.%d.norm_attn.bias", &e.norm_attn_b, &kF32, {d}},
            {"enc.blocks.%d.attn.q.weight", &e.q_w, &M, {d, d}},
            {"enc.blocks.%d.attn.q.bias", &e.q_b, &kF32, {d}},
            {"enc.blocks.%d.attn.k.weight", &e.k_w, &M, {d, d}},
            {"enc.blocks.%d.attn.v.weight", &e.v_w, &M, {d, d}},
            {"enc.blocks.%d.attn.v.bias", &e.v_b, &kF32, {d}},
            {"enc.blocks.%d.attn.out.weight", &e.out_w, &M, {d, d}},
            {"enc.blocks.%d.attn.out.bias", &e.out_b, &kF32, {d}},
            {"enc.blocks.%d.norm_ffn.weight", &e.norm_ffn_w, &kF32, {d}},
            {"enc.blocks.%d.norm_ffn.bias", &e.norm_ffn_b, &kF32, {d}},
            {"enc.blocks.%d.ffn.fc1.weight", &e.fc1_w, &M, {d, F}},
            {"enc.blocks.%d.ffn.fc1.bias", &e.fc1_b, &kF32, {F}},
            {"enc.blocks.%d.ffn.fc2.weight", &e.fc2_w, &M, {F, d}},
            {"enc.blocks.%d.ffn.fc2.bias", &e.fc2_b, &kF32, {d}},
        };
        for (const auto & r : rows) {
            *r.slot = b.req(at(r.name, i), *r.types, r.ne);
            if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
        }
    }

    const int64_t H = hp.dec.hidden_size, I = hp.dec.intermediate_size, V = hp.dec.vocab_size;
    w.fc1_w = b.req("adaptor.fc1.weight", M, {hp.adaptor_input_dim, H});
    if (b.ok()) w.fc1_b = b.req("adaptor.fc1.bias", kF32, {H});
    if (b.ok()) w.fc2_w = b.req("adaptor.fc2.weight", M, {H, H});
    if (b.ok()) w.fc2_b = b.req("adaptor.fc2.bias", kF32, {H});
    if (b.ok()) w.norm_out_w = b.req("adaptor.norm_out.weight", kF32, {H});
    if (b.ok()) w.norm_out_b = b.req("adaptor.norm_out.bias", kF32, {H});
    if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;

    w.token_embd = ggml_get_tensor(ctx, "dec.token_embd.weight");
    if (w.token_embd == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "moss: missing tensor \"dec.token_embd.weight\"");
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // A table with more dimensions would be read as a flat [H, V] one by the row lookups.
    const ggml_tensor * e = w.token_embd;
    if (e->ne[0] != H || e->ne[1] != V || e->ne[2] != 1 || e->ne[3] != 1) {
        log_msg(HARKWELL_LOG_ERROR, "moss: dec.token_embd.weight shape [%lld,%lld], expected [%lld,%lld]",
                static_cast<long long>(e->ne[0]), static_cast<long long>(e->ne[1] * e->ne[2] * e->ne[3]),
                static_cast<long long>(H), static_cast<long long>(V));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // The row lookup and the tied head take no integer table.
    if (!weights::type_allowed(e, "dec.token_embd.weight", M, "moss")) return HARKWELL_ERR_GGUF_LOAD;

    const int64_t hd = hp.dec.head_dim;
    const int64_t Q = static_cast<int64_t>(hp.dec.n_heads) * hd, Kv = static_cast<int64_t>(hp.dec.n_kv_heads) * hd;
    w.dec_blocks.assign(static_cast<size_t>(hp.dec.n_layers), {});
    for (int i = 0; i < hp.dec.n_layers; ++i) {
        MossDecBlock & l = w.dec_blocks[static_cast<size_t>(i)];
        const struct {
            const char * name;
            ggml_tensor ** slot;
            const std::vector<ggml_type> * types;
            std::vector<int64_t> ne;
        } rows[] = {
            {"dec.blocks.%d.norm_attn.weight", &l.attn_norm, &kF32, {H}},
            {"dec.blocks.%d.norm_ffn.weight", &l.ffn_norm, &kF32, {H}},
            {"dec.blocks.%d.attn.q.weight", &l.wq, &M, {H, Q}},
            {"dec.blocks.%d.attn.k.weight", &l.wk, &M, {H, Kv}},
            {"dec.blocks.%d.attn.v.weight", &l.wv, &M, {H, Kv}},
            {"dec.blocks.%d.attn.o.weight", &l.wo, &M, {Q, H}},
            {"dec.blocks.%d.attn.q_norm.weight", &l.q_norm, &kF32, {hd}},
            {"dec.blocks.%d.attn.k_norm.weight", &l.k_norm, &kF32, {hd}},
            {"dec.blocks.%d.ffn.gate.weight", &l.ffn_gate, &M, {H, I}},
            {"dec.blocks.%d.ffn.up.weight", &l.ffn_up, &M, {H, I}},
            {"dec.blocks.%d.ffn.down.weight", &l.ffn_down, &M, {I, H}},
        };
        for (const auto & r : rows) {
            *r.slot = b.req(at(r.name, i), *r.types, r.ne);
            if (!b.ok()) return HARKWELL_ERR_GGUF_LOAD;
        }
        if (l.ffn_gate->type != l.ffn_up->type) {
            log_msg(HARKWELL_LOG_ERROR, "moss: ffn gate/up dtype mismatch at layer %d", i);
            return HARKWELL_ERR_GGUF_LOAD;
        }
    }
    w.output_norm = b.req("dec.output_norm.weight", kF32, {H});
    return b.ok() ? HARKWELL_OK : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::moss

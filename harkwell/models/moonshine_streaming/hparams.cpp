// Moonshine streaming hyper-parameters, their checks, the sliding-window masks and the dump selection.
#include <cmath>

#include "core/family_kv.h"
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/rope/rope_decoder.h"
#include "models/moonshine_streaming/moonshine_streaming.h"

namespace harkwell::moonshine_streaming {

namespace {

// Fills the hyper-parameter struct from a model's key/value table, refuses combinations the rest
// of the family can't handle, and supplies three small stateless helpers for the attention window,
// the dump picks and the frame count. Reading comes first and writes straight into the caller's
// struct, so after a failure the struct may be partly filled and must not be used. The checks then
// run in a fixed order, since later ones multiply, index or compare values that earlier ones have
// bounded. The window pairs checked here are the left and right arguments the mask helper expects.
constexpr const char * kFamily = "moonshine_streaming";

using core::refuse;

}  // namespace

harkwell_status read_moonshine_streaming_hparams(const gguf_context * gguf, MoonshineStreamingHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    family_kv::TableReader r{gguf, kFamily};
    auto & e = hp.encoder;
    auto & d = hp.decoder;
    rope_stack::read_stack_keys(r, "stt.moonshine_streaming.encoder.", true, e);
    r.f32("stt.moonshine_streaming.encoder.frame_ms", e.frame_ms, FloatRange::Positive);
    r.u32("stt.moonshine_streaming.encoder.frame_len", e.frame_len);
    r.arr("stt.moonshine_streaming.encoder.sliding_windows", e.sliding_windows);
    rope_stack::read_decoder_keys(r, "stt.moonshine_streaming.decoder.", true, false, d);
    rope_stack::read_token_keys(r, "stt.moonshine_streaming.", 0.8f, hp);
    r.opt_f32("stt.moonshine_streaming.cmvn_eps", 1e-6f, hp.cmvn_eps, FloatRange::Positive);
    // The fallback is e.d_model, so this read has to stay after read_stack_keys has filled the
    // encoder. A file without the key then passes the equality check further down.
    r.opt_u32("stt.moonshine_streaming.encoder_hidden_size", e.d_model, hp.encoder_hidden_size);
    r.flag("stt.moonshine_streaming.adapter_has_proj", hp.adapter_has_proj, false);
    rope_stack::read_frontend_keys(r, hp);
    r.flag("stt.capability.streaming", hp.capability_streaming, true);
    // The reads above are not tested one by one; their outcome is gathered in r.status. This
    // return keeps the checks below from judging values that were never read.
    if (r.status != HARKWELL_OK) return r.status;

    if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.head_dim < 1 || e.ffn_dim < 1)
        return refuse("moonshine_streaming: encoder hparams must be positive");
    // The encoder may be wider than its heads together, unlike the decoder below, which needs
    // equality. The product is taken in 64 bits because 65536 heads of 65536 would overflow 32.
    if (static_cast<int64_t>(e.d_model) < static_cast<int64_t>(e.n_heads) * e.head_dim)
        return refuse("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", e.d_model, e.n_heads,
                      e.head_dim);
    if (d.n_layers <= 0 || d.d_model <= 0 || d.n_heads <= 0 || d.head_dim <= 0 || d.ffn_dim <= 0 ||
        d.max_position_embeddings <= 0 || d.vocab_size <= 0)
        return refuse("moonshine_streaming: decoder hparams must be positive");
    if (static_cast<int64_t>(d.d_model) != static_cast<int64_t>(d.n_heads) * d.head_dim)
        return refuse("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", d.d_model, d.n_heads,
                      d.head_dim);
    if (e.activation != "gelu")
        return refuse("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                      e.activation.c_str());
    if (d.activation != "silu")
        return refuse("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                      d.activation.c_str());
    if (d.tie_word_embeddings)
        return refuse("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                      "separate proj_out.weight)");
    if (hp.attention_bias) return refuse("moonshine_streaming: attention_bias=true is not supported");
    if (harkwell_status s = rope_stack::check_rotary_factor(hp, kFamily); s != HARKWELL_OK) return s;
    // The decoder rotates at least one pair: without one its position inputs drop out of the graph.
    if (rope_decoder::rotary_dims(d.head_dim, hp.partial_rotary_factor) < 2)
        return refuse("moonshine_streaming: partial_rotary_factor=%g rotates no pair of a %d-wide head",
                      static_cast<double>(hp.partial_rotary_factor), d.head_dim);
    if (harkwell_status s = rope_stack::check_raw_frontend(hp, kFamily); s != HARKWELL_OK) return s;
    if (e.frame_len < 1) return refuse("moonshine_streaming: invalid encoder frame_len=%d", e.frame_len);
    // Each layer owns two consecutive entries, so 6 layers need 12. The loop below indexes up to 2
    // * n_layers - 1 and relies on this check.
    if (e.sliding_windows.size() != 2 * static_cast<size_t>(e.n_layers))
        return refuse("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                      e.sliding_windows.size(), e.n_layers);
    if (hp.encoder_hidden_size != e.d_model)
        return refuse("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                      hp.encoder_hidden_size, e.d_model);
    // A layer whose window hides every key would give every query an empty softmax row.
    for (int32_t i = 0; i < e.n_layers; ++i) {
        const int32_t left = e.sliding_windows[2 * static_cast<size_t>(i)];
        const int32_t right = e.sliding_windows[2 * static_cast<size_t>(i) + 1];
        // Left counts the query's own frame and right is exclusive: left 1 shows the frame itself,
        // while right 1 adds nothing ahead and right 2 adds one frame.
        if (left <= 0 && right <= 1)
            return refuse("moonshine_streaming: encoder.sliding_windows of layer %d (left %d, right %d) hide every key",
                          i, left, right);
    }
    // The adapter adds encoder rows to decoder rows: unequal widths need its projection.
    if (!hp.adapter_has_proj && e.d_model != d.d_model)
        return refuse("moonshine_streaming: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", e.d_model,
                      d.d_model);
    return rope_stack::check_tokens(hp, d.vocab_size, kFamily, "stt.moonshine_streaming.");
}

// Row i holds query i, and out must have room for n * n floats. With n = 4, left = 2 and right =
// 2, row 1 becomes 0, 0, 0, -65504: one key back, itself and one ahead are visible.
void build_sliding_window_mask(int n, int left, int right, float * out) {
    // Large and finite: a fully hidden row (refused at load, but cheap to keep safe) stays finite.
    constexpr float kHidden = -65504.0f;  // the largest finite F16, since the graph casts to F16
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int back = i - j, ahead = j - i;
            // The diagonal has back = 0 and so belongs to the left side; the ahead > 0 test keeps
            // it from also being admitted by right.
            const bool visible = (back >= 0 && back < left) || (ahead > 0 && ahead < right);
            out[static_cast<size_t>(i) * n + j] = visible ? 0.0f : kHidden;
        }
    }
}

// Up to 8 blocks all are picked; beyond that the first, the last and the three nearest the quarter
// points. For n = 11, last is 10 and the points 2.5, 5 and 7.5 round to 2, 5 and 8, giving blocks
// 0, 2, 5, 8 and 10.
bool dump_block_index(int b, int n) {
    if (n <= 8 || b == 0 || b == n - 1) return true;
    const double last = n - 1;
    // rint rounds half to even in the default rounding mode.
    return b == static_cast<int>(std::rint(last * 0.25)) || b == static_cast<int>(std::rint(last * 0.5)) ||
           b == static_cast<int>(std::rint(last * 3 * 0.25));
}

int32_t encoder_frames(int64_t n) {
    if (n <= 0) return 0;
    // Each integer (x + 1) / 2 is a ceiling halving, one per stride-2 convolution. Five frames
    // give 3, then 2; a single frame still gives 1.
    return static_cast<int32_t>(((n + 1) / 2 + 1) / 2);
}

}  // namespace harkwell::moonshine_streaming

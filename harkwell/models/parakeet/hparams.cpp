// Parakeet hyper-parameters: the GGUF keys in file order, then the checks that keep every later size, loop
// and division sound.
#include <algorithm>
#include <climits>
#include <cmath>

#include "core/family_setup.h"
#include "core/frontends/frontend_keys.h"
#include "core/loader.h"
#include "core/log.h"
#include "core/frontends/mel_setup.h"
#include "core/run_budget.h"
#include "gguf.h"
#include "models/parakeet/parakeet.h"

namespace harkwell::parakeet {

namespace {

constexpr const char * kFamily = "parakeet";

// Logging and the error status are joined so that a check can end in a single return. The
// arguments go to a printf-style format, so a std::string must be passed as c_str() and a size_t
// needs %zu.
harkwell_status fail(const char * fmt, auto... args) {
    log_msg(HARKWELL_LOG_ERROR, fmt, args...);
    return HARKWELL_ERR_GGUF_LOAD;
}

// A UINT32 key stored in an int: values of 2^31 and above become negative and are refused by the range checks.
harkwell_status req_u32(const gguf_context * g, const char * key, int32_t & out) {
    uint32_t v = 0;
    // On failure the function leaves before out is written, so the field keeps whatever it held
    // before the call.
    if (harkwell_status s = read_required_u32_kv(g, key, kFamily, v); s != HARKWELL_OK) return s;
    out = static_cast<int32_t>(v);
    return HARKWELL_OK;
}

// The three outcomes are kept apart: an absent key gives the fallback, a readable one is cast as
// in req_u32, and a wrong type fails the load instead of quietly becoming the fallback. A stored
// 0xFFFFFFFF for max_symbols becomes -1 here and is refused in validate for a tdt head.
harkwell_status opt_u32(const gguf_context * g, const char * key, int32_t & out, int32_t fallback) {
    uint32_t v = 0;
    switch (read_uint32_kv(g, key, v)) {
    case KvResult::Absent: out = fallback; return HARKWELL_OK;
    case KvResult::Read: out = static_cast<int32_t>(v); return HARKWELL_OK;
    case KvResult::WrongType: break;
    }
    return fail("parakeet: optional KV \"%s\" has wrong type", key);
}

harkwell_status opt_i32_array(const gguf_context * g, const char * key, std::vector<int32_t> & out) {
    // Clearing first drops entries from an earlier use of the vector, so an absent key reads as an
    // empty list. Callers therefore cannot tell an absent key from an empty array, and treat both
    // as no choices.
    out.clear();
    if (read_int32_array_kv(g, key, out) == KvResult::WrongType)
        return fail("parakeet: %s has wrong type (expected int32 array)", key);
    return HARKWELL_OK;
}

// The head kind is read first because it decides which later keys are required: ctc needs none of
// them, rnnt needs the predictor and joint keys, and tdt needs those plus its durations. Ranges
// are left to validate, since some of them compare fields with one another.
harkwell_status read_head(const gguf_context * g, ParakeetHParams & hp) {
    std::string head;
    if (harkwell_status s = read_optional_string_kv(g, "stt.parakeet.head_kind", kFamily, head, "tdt"); s != HARKWELL_OK)
        return s;
    if (head == "tdt") hp.head_kind = kTdt;
    else if (head == "rnnt") hp.head_kind = kRnnt;
    else if (head == "ctc") hp.head_kind = kCtc;
    else return fail("parakeet: unsupported head_kind \"%s\" (allowed: tdt, rnnt, ctc)", head.c_str());
    // A ctc model returns before the predictor and joint keys, so those fields keep their earlier
    // values. validate skips their positivity checks for ctc, but its upper limits still apply to
    // them.
    if (hp.head_kind == kCtc) {
        hp.durations.clear();
        hp.max_symbols = 0;
        return HARKWELL_OK;
    }
    // The rows hold references into hp, so the loop fills the fields directly. Table order is also
    // the order in which a missing key is noticed, because the loop stops at the first failure.
    const struct {
        const char * key;
        int32_t & field;
    } rows[] = {{"stt.parakeet.predictor.hidden", hp.pred_hidden},
                {"stt.parakeet.predictor.n_layers", hp.pred_n_layers},
                {"stt.parakeet.predictor.vocab", hp.pred_vocab},
                {"stt.parakeet.joint.hidden", hp.joint_hidden},
                {"stt.parakeet.joint.num_extra_outputs", hp.num_extra_outputs}};
    for (const auto & r : rows)
        if (harkwell_status s = req_u32(g, r.key, r.field); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_required_string_kv(g, "stt.parakeet.joint.activation", kFamily, hp.joint_activation);
        s != HARKWELL_OK)
        return s;
    // For rnnt the symbol limit is fixed at 10 and the tdt keys are not consulted, even if the
    // file carries them. Emptying durations matches the rule in validate that an rnnt joint has no
    // extra outputs.
    if (hp.head_kind == kRnnt) {
        hp.durations.clear();
        hp.max_symbols = 10;
        return HARKWELL_OK;
    }
    // Absent and mistyped are the same error here, because a tdt head cannot work without its
    // durations. The length and sign of the entries are checked later, against num_extra_outputs.
    if (read_int32_array_kv(g, "stt.parakeet.tdt.durations", hp.durations) != KvResult::Read)
        return fail("parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)");
    return opt_u32(g, "stt.parakeet.tdt.max_symbols", hp.max_symbols, 10);
}

// num_prompts switches the whole group on: when it is absent or zero, the function returns early
// and the other prompt keys may be missing or malformed without effect. Once it is positive, the
// hidden size, field, activation, locales and indices all become required, and only auto_id stays
// optional. The lower limits and index ranges are checked here, the upper limits on num_prompts
// and prompt_hidden in validate.
harkwell_status read_prompt(const gguf_context * g, ParakeetHParams & hp) {
    uint32_t n = 0;
    const KvResult r = read_uint32_kv(g, "stt.parakeet.prompt.num_prompts", n);
    if (r == KvResult::WrongType)
        return fail("parakeet: required KV \"%s\" missing or wrong type", "stt.parakeet.prompt.num_prompts");
    hp.num_prompts = r == KvResult::Read ? static_cast<int32_t>(n) : 0;
    hp.has_prompt = hp.num_prompts > 0;
    if (!hp.has_prompt) return HARKWELL_OK;
    if (harkwell_status s = req_u32(g, "stt.parakeet.prompt.hidden", hp.prompt_hidden); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_required_string_kv(g, "stt.parakeet.prompt.field", kFamily, hp.prompt_field);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_required_string_kv(g, "stt.parakeet.prompt.activation", kFamily, hp.prompt_activation);
        s != HARKWELL_OK)
        return s;
    // Absent and mistyped get separate messages, since the first means an incomplete prompt group
    // and the second a badly written key.
    switch (read_string_array_kv(g, "stt.parakeet.prompt.dictionary.locales", hp.dictionary_locales)) {
    case KvResult::WrongType:
        return fail("parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)");
    case KvResult::Absent:
        return fail("parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0");
    case KvResult::Read: break;
    }
    switch (read_int32_array_kv(g, "stt.parakeet.prompt.dictionary.indices", hp.dictionary_indices)) {
    case KvResult::WrongType:
        return fail("parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)");
    case KvResult::Absent:
        return fail("parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0");
    case KvResult::Read: break;
    }
    // Locales and indices are parallel lists, so a length mismatch would leave some entries
    // without a partner. Three locales with two indices is refused here.
    if (hp.dictionary_locales.size() != hp.dictionary_indices.size())
        return fail("parakeet: prompt dictionary locales/indices length mismatch (%zu vs %zu)",
                    hp.dictionary_locales.size(), hp.dictionary_indices.size());
    uint32_t auto_id = 0;
    switch (read_uint32_kv(g, "stt.parakeet.prompt.auto_id", auto_id)) {
    case KvResult::WrongType:
        return fail("parakeet: required KV \"%s\" missing or wrong type", "stt.parakeet.prompt.auto_id");
    case KvResult::Read: hp.auto_id = static_cast<int32_t>(auto_id); break;
    // -1 stands for no auto prompt. It passes the range check below because that check looks at
    // non-negative ids only.
    case KvResult::Absent: hp.auto_id = -1; break;
    }
    if (hp.prompt_activation != "relu")
        return fail("parakeet: unsupported prompt activation \"%s\" (only \"relu\" is implemented)",
                    hp.prompt_activation.c_str());
    if (hp.prompt_hidden < 1) return fail("parakeet: prompt.hidden must be > 0 (got %d)", hp.prompt_hidden);
    // With num_prompts = 4 the valid indices are 0 to 3. The first prompt weight is bound with
    // d_model + num_prompts inputs, so an index of 4 would have no input of its own.
    for (int32_t idx : hp.dictionary_indices)
        if (idx < 0 || idx >= hp.num_prompts)
            return fail("parakeet: prompt dictionary index %d out of range [0, %d)", idx, hp.num_prompts);
    if (hp.auto_id >= 0 && hp.auto_id >= hp.num_prompts)
        return fail("parakeet: prompt.auto_id %d out of range [0, %d)", hp.auto_id, hp.num_prompts);
    return HARKWELL_OK;
}

// The layer list decides whether a speaker kernel exists at all: an absent or empty list turns it
// off and the type key is not looked at. Otherwise the one list accepted is {0}, with type "ff"
// and an optional background kernel. The same list later drives which kernel tensors
// build_parakeet_weights binds.
harkwell_status read_spk_kernel(const gguf_context * g, ParakeetHParams & hp) {
    std::vector<int32_t> layers;
    if (read_int32_array_kv(g, "stt.parakeet.encoder.spk_kernel_layers", layers) == KvResult::WrongType)
        return fail("parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)");
    hp.spk_kernel_layers = layers;
    hp.has_spk_kernel = !layers.empty();
    if (!hp.has_spk_kernel) return HARKWELL_OK;
    if (harkwell_status s =
            read_required_string_kv(g, "stt.parakeet.encoder.spk_kernel_type", kFamily, hp.spk_kernel_type);
        s != HARKWELL_OK)
        return s;
    if (hp.spk_kernel_type != "ff")
        return fail("parakeet: unsupported spk_kernel_type \"%s\" (only \"ff\" is implemented)",
                    hp.spk_kernel_type.c_str());
    if (harkwell_status s = read_optional_bool_kv(g, "stt.parakeet.encoder.add_bg_spk_kernel", kFamily,
                                                  hp.add_bg_spk_kernel, false);
        s != HARKWELL_OK)
        return s;
    // Once this loop has passed, each remaining entry is 0, which is why the size test after it is
    // enough to detect duplicates.
    for (int32_t l : layers)
        if (l != 0) return fail("parakeet: spk_kernel_layers entry %d unsupported (only layer-0 injection implemented)", l);
    // Each entry adds its kernel's nodes to the encoder graph: a layer listed twice is a damaged list.
    if (layers.size() > 1)
        return fail("parakeet: stt.parakeet.encoder.spk_kernel_layers lists layer 0 %zu times (once at most)", layers.size());
    return HARKWELL_OK;
}

// The floor of 0 makes negative entries count as no context: {-1, 70} gives 70, while {-1} and an
// empty list both give 0. The result is widened to 64 bits so that the sums built from it cannot
// overflow.
int64_t largest(const std::vector<int32_t> & v) { return v.empty() ? 0 : std::max(0, *std::max_element(v.begin(), v.end())); }

// One encoder pass over `frames` frames (`mel_frames` into the stem) whose queries see `keys` frames.
void encoder_pass(budget::RunCost & cost, const ParakeetHParams & hp, int64_t mel_frames, int64_t frames, int64_t keys,
                  const char * key) {
    using budget::mul;
    // The stem's first stage holds its channels over half the frames and half the bands.
    cost.tensor(mul(mul(mel_frames / 2 + 1, hp.num_mels / 2 + 1), hp.subsampling_channels), 4, key);
    // This cost and the attention cost count encoder frames, while the stem above counts mel
    // frames. Swapping the two arguments would misprice the pass by the subsampling factor.
    cost.tensor(mul(mul(frames, hp.d_model), 4), 4, key);
    // keys is separate from frames because a cache-aware chunk also attends to cached left context
    // that it does not encode again. A buffered window passes the same number for both.
    cost.attention(frames, keys, hp.n_heads, 1, hp.n_layers, key);
}

// What a stream asks for a second of audio, refused at load when even that is over the run budget: a
// buffered stream encodes a window of left context, chunk and right context for every chunk it advances (a
// right context of 65,535 frames makes each window more than an hour of padding), a cache-aware one
// re-encodes its pre-encode cache in front of every chunk. A cache-aware chunk must also leave, after its
// dropped frames, at most twice the chunk's own frames: the others decode audio already decoded, thousands
// of times over for a cache of 65,535 mel frames behind a drop of 2.
harkwell_status check_stream_geometry(const ParakeetHParams & hp) {
    using budget::mul;
    // spf is the number of samples behind one encoder frame: with a factor of 8 and a hop of 160
    // it is 1280. The operands are widened first so the product is formed in 64 bits.
    const int64_t sf = hp.subsampling_factor, hop = hp.hop_length, spf = sf * hop;
    if (hp.att_context_style == kChunkedLimitedWithRc) {
        // The dearest combination in the menus is priced: the smallest positive chunk, which needs
        // the most windows, with the largest left and right contexts, which make each window
        // longest. With left {70, 35}, chunk {10, 5} and right {2, 5} this gives C = 5 and T = 70
        // + 5 + 5 = 80, so 16 frames are encoded for each frame advanced.
        int64_t C = 0;
        for (const int32_t c : hp.att_chunk_chunk_choices)
            if (c > 0) C = C == 0 ? c : std::min<int64_t>(C, c);
        if (C == 0) return HARKWELL_OK;  // a stream refuses a chunk below one frame itself
        const int64_t L = largest(hp.att_chunk_left_choices), R = largest(hp.att_chunk_right_choices);
        // The larger context dominates the window, so its key is the one named when the budget is
        // exceeded. A tie names the right context.
        const char * key = R >= L ? "stt.parakeet.encoder.att_chunk_right_choices" : "stt.parakeet.encoder.att_chunk_left_choices";
        const int64_t T = L + C + R;
        // One window is priced on its own and then repeated for each chunk the audio needs. With C
        // = 5 and spf = 1280 a chunk advances 6400 samples, so 16000 samples cost 16000 / 6400 + 1
        // = 3 windows. The added one covers the partial chunk that the integer division drops.
        return budget::check_run(kFamily, core::kSampleRate, core::kSampleRate, [&](budget::RunCost & cost, int64_t samples) {
            budget::RunCost window;
            // The mel frontend is priced over the full T frames, context included, and so is part
            // of the cost that repeats with each window.
            window.frontend(mul(T, spf), hp.n_fft, hp.hop_length, hp.num_mels, key);
            encoder_pass(window, hp, mul(T, sf), T, T, key);
            cost.repeated(window, samples / mul(C, spf) + 1, key);
        });
    }
    // The regular style has no chunk geometry to price, so it passes here.
    if (hp.att_context_style != kChunkedLimited) return HARKWELL_OK;
    // Zero or a negative value means the file leaves the size open, and a default is derived from
    // the factor. With sf = 8 the cache is 9 mel frames, and the drop below it is (9 - 1) / 8 + 1
    // = 2 encoder frames.
    const int64_t pre = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : sf + 1;
    const int64_t drop = hp.drop_extra_pre_encoded > 0 ? hp.drop_extra_pre_encoded : (pre - 1) / sf + 1;
    constexpr const char * kPre = "stt.parakeet.encoder.streaming.pre_encode_cache_size";
    // Each pair is checked because a stream may choose any of them. One pair that is too costly
    // refuses the model, even if the others would fit.
    for (const auto & [left, right] : hp.att_context_size_choices) {
        // A negative right context has no chunk length: -1 would make own zero, which is a divisor
        // in the repeat count below.
        if (right < 0) continue;
        // A chunk holds one frame plus its right context. With right = 13, sf = 8 and pre = 9, own
        // is 14 and the encoder is fed 14 * 8 + 9 = 121 mel frames.
        const int64_t own = right + 1, cols = own * sf + pre;
        // Element 2 is the length after the third subsampling stage, the encoder frame count for a
        // factor of 8. The result can reach zero or below when the drop is as large as what the
        // chunk produces, so the cost further down uses at least one frame.
        const int64_t fresh = fastconformer::subsampled_lengths(cols, true)[2] - drop;
        // For right = 0 a chunk owns one frame, so two fresh frames pass and three are refused.
        if (fresh > 2 * own)
            return fail("parakeet: a streaming chunk of %lld mel frames (%s = %lld) leaves %lld encoder frames after "
                        "dropping %lld (stt.parakeet.encoder.streaming.drop_extra_pre_encoded), more than twice its own %lld",
                        static_cast<long long>(cols), kPre, static_cast<long long>(pre), static_cast<long long>(fresh),
                        static_cast<long long>(drop), static_cast<long long>(own));
        const harkwell_status s = budget::check_run(kFamily, core::kSampleRate, core::kSampleRate,
                                                    [&](budget::RunCost & cost, int64_t samples) {
            budget::RunCost chunk;
            // Keys are the cached left frames plus the chunk's own. A negative left context is
            // counted as zero cached frames, so that it cannot reduce the cost.
            encoder_pass(chunk, hp, cols, std::max<int64_t>(fresh, 1), std::max<int64_t>(left, 0) + own, kPre);
            cost.repeated(chunk, samples / mul(own, spf) + 1, kPre);
        });
        if (s != HARKWELL_OK) return s;
    }
    return HARKWELL_OK;
}

// The order of the checks matters. Positivity comes first, because later lines divide by these
// values, cast them to unsigned or test them as powers of two. The upper limits come before the
// stream geometry, which multiplies the sizes together. hp is only read, and the first failing
// rule decides the message.
harkwell_status validate(const ParakeetHParams & hp) {
    if (hp.n_layers < 1 || hp.d_model < 1 || hp.n_heads < 1 || hp.d_ff < 1 || hp.conv_kernel < 1 ||
        hp.subsampling_factor < 1 || hp.subsampling_channels < 1)
        return fail("parakeet: encoder hparams must be positive");
    // Attention splits d_model evenly between the heads: 1024 over 8 heads gives 128 each, while
    // 1024 over 6 is refused. The check above has already ruled out n_heads = 0, which would make
    // this remainder undefined.
    if (hp.d_model % hp.n_heads != 0)
        return fail("parakeet: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    if (hp.head_kind != kCtc) {
        if (hp.pred_hidden < 1 || hp.pred_n_layers < 1 || hp.pred_vocab < 2)
            return fail("parakeet: predictor hparams must be positive");
        if (hp.joint_hidden < 1 || hp.num_extra_outputs < 0) return fail("parakeet: joint hparams invalid");
        if (hp.joint_activation != "relu" && hp.joint_activation != "sigmoid" && hp.joint_activation != "tanh")
            return fail("parakeet: unsupported joint activation \"%s\" (only relu, sigmoid, tanh are implemented)",
                        hp.joint_activation.c_str());
    }
    // The joint output is bound with pred_vocab + num_extra_outputs rows. An rnnt head predicts
    // symbols without durations, so the extra part has to be zero.
    if (hp.head_kind == kRnnt && hp.num_extra_outputs != 0)
        return fail("parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got %d)", hp.num_extra_outputs);
    if (hp.head_kind == kTdt) {
        if (hp.durations.empty()) return fail("parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)");
        // The joint has one extra output for each duration: {0, 1, 2, 3, 4} needs
        // num_extra_outputs = 5. The cast cannot wrap, because negative counts were refused above
        // for this head.
        if (hp.durations.size() != static_cast<size_t>(hp.num_extra_outputs))
            return fail("parakeet: stt.parakeet.tdt.durations length (%zu) must equal joint.num_extra_outputs (%d)",
                        hp.durations.size(), hp.num_extra_outputs);
        // A duration is a number of frames to advance, so zero is allowed and a negative step back
        // is not.
        for (int32_t d : hp.durations)
            if (d < 0) return fail("parakeet: stt.parakeet.tdt.durations contains negative value %d", d);
        if (hp.max_symbols < 0)
            return fail("parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got %d)", hp.max_symbols);
    }
    if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1)
        return fail("parakeet: frontend dimensions must be positive");
    // The analysis window has to fit inside one FFT frame; a shorter window is fine, a longer one
    // would lose samples.
    if (hp.win_length > hp.n_fft) return fail("parakeet: frontend win_length (%d) > n_fft (%d)", hp.win_length, hp.n_fft);
    if (harkwell_status s = mel_setup::check_sizes({hp.sample_rate, hp.n_fft, hp.win_length, hp.hop_length, hp.num_mels}, kFamily); s != HARKWELL_OK) return s;
    // The condition is written as a negated success so that NaN is refused as well: comparisons
    // with NaN are false, and a plain test for f_min >= f_max would let it through. The dither
    // check below uses the same form.
    if (!(hp.f_min >= 0.0f && hp.f_min < hp.f_max))
        return fail("parakeet: frontend mel band invalid: f_min=%f f_max=%f", static_cast<double>(hp.f_min),
                    static_cast<double>(hp.f_max));
    if (!(hp.dither >= 0.0f)) return fail("parakeet: frontend dither must be >= 0 (got %f)", static_cast<double>(hp.dither));
    if (hp.frontend_type != "mel") return fail("parakeet: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
    // Other window names must stop here, because mel_config in load.cpp sets a fixed symmetric
    // Hann window and does not look at this field.
    if (hp.window != "hann")
        return fail("parakeet: unsupported frontend window \"%s\" (only \"hann\" is implemented)", hp.window.c_str());
    if (hp.normalize != "per_feature" && hp.normalize != "none")
        return fail("parakeet: unsupported frontend normalize \"%s\" (only \"per_feature\" and \"none\" are implemented)",
                    hp.normalize.c_str());
    // A power of two shares no bits with the number below it: 512 & 511 is 0 and passes, 400 & 399
    // is 384 and fails. Zero would also give 0, so this relies on the positivity check above.
    if ((hp.n_fft & (hp.n_fft - 1)) != 0)
        return fail("parakeet: frontend n_fft (%d) must be a power of 2 (radix-2 FFT requirement)", hp.n_fft);
    // Beyond what the keys themselves promise: sizes that would overflow or allocate from a hostile file.
    constexpr int32_t kWidth = 1 << 16;
    // These limits apply to each head kind, so the defaults of fields that a ctc or prompt-free
    // model does not read must also lie below them. At the largest vocabulary and extra outputs
    // the joint has 1,048,576 + 1,024 rows, which still fits an int32.
    if (hp.n_layers > 1024 || hp.d_model > kWidth || hp.d_ff > 4 * kWidth || hp.conv_kernel > 1023 ||
        hp.subsampling_channels > kWidth || hp.num_mels > 1024 || hp.n_fft > kWidth || hp.pred_hidden > kWidth ||
        hp.pred_n_layers > 64 || hp.pred_vocab > (1 << 20) || hp.joint_hidden > kWidth ||
        hp.num_extra_outputs > 1024 || hp.num_prompts > 4096 || hp.prompt_hidden > kWidth)
        return fail("parakeet: encoder or head size beyond the supported range");
    // An odd kernel has a middle frame and can be padded equally on both sides, 4 and 4 for a
    // kernel of 9, which keeps the frame count. An even one cannot.
    if (hp.conv_kernel % 2 == 0) return fail("parakeet: conv_kernel %d must be odd", hp.conv_kernel);
    // Context sizes become positional rows, padding and window lengths: a hostile value must not size them.
    constexpr int32_t kContext = 1 << 16;
    // The range reaches below zero because -1 is the default for the four context keys and has to
    // pass. Rules on the sign, where there are any, are separate checks.
    const struct {
        const char * key;
        int32_t value;
    } contexts[] = {{"stt.parakeet.encoder.att_context_left", hp.att_context_left},
                    {"stt.parakeet.encoder.att_context_right", hp.att_context_right},
                    {"stt.parakeet.encoder.conv_context_left", hp.conv_context_left},
                    {"stt.parakeet.encoder.conv_context_right", hp.conv_context_right},
                    {"stt.parakeet.encoder.streaming.pre_encode_cache_size", hp.pre_encode_cache_size},
                    {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
                    {"stt.parakeet.encoder.streaming.sampling_frames_first", hp.sampling_frames_first}};
    for (const auto & c : contexts)
        if (c.value < -kContext || c.value > kContext) return fail("parakeet: KV %s = %d out of range", c.key, c.value);
    // The menus a stream picks its geometry from are bounded the same way.
    for (const auto & [l, r] : hp.att_context_size_choices)
        for (int32_t v : {l, r})
            if (v < -kContext || v > kContext)
                return fail("parakeet: KV stt.parakeet.encoder.att_context_size_choices entry %d out of range", v);
    // The menus are bounded whatever the context style is, so check_stream_geometry can add three
    // entries without looking at their size again.
    const struct {
        const char * key;
        const std::vector<int32_t> & values;
    } menus[] = {{"stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices},
                 {"stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices},
                 {"stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices}};
    for (const auto & menu : menus)
        for (int32_t v : menu.values)
            if (v < -kContext || v > kContext) return fail("parakeet: KV %s entry %d out of range", menu.key, v);
    // An asymmetric convolution context must keep the frame count: left + right = kernel - 1.
    if (hp.conv_context_left >= 0 && hp.conv_context_right >= 0 &&
        hp.conv_context_left + hp.conv_context_right != hp.conv_kernel - 1)
        return fail("parakeet: conv_context (%d, %d) does not match conv_kernel %d", hp.conv_context_left,
                    hp.conv_context_right, hp.conv_kernel);
    // The stem halves the frames three times, and check_stream_geometry reads the length after
    // that third stage. Another factor would make that index wrong.
    if (hp.subsampling_factor != 8)
        return fail("parakeet: unsupported subsampling_factor=%d (only 8 implemented)", hp.subsampling_factor);
    // The right context sets the chunk length as right + 1. Further pairs in the menu may still be
    // negative and are skipped by the geometry check, but the first pair must equal this one, so
    // at least one pair is priced.
    if (hp.att_context_style == kChunkedLimited && hp.att_context_right < 0)
        return fail("parakeet: att_context_style=chunked_limited needs att_context_right >= 0 (got %d)",
                    hp.att_context_right);
    // This comes last because it divides by the hop and the subsampling factor, which are known to
    // be positive only after the checks above.
    return check_stream_geometry(hp);
}

}  // namespace

void apply_family_invariants(harkwell_model & m) { family_setup::set_invariants(m, {.timestamps = 4}); }

// The result depends on the context style as well as on num_mels, so hp must be fully read before
// the call. build_parakeet_weights uses it to size the stem tensors, and a change in the style
// test would make them fail to match the file.
int64_t freq_bins(const ParakeetHParams & hp) {
    return fastconformer::freq_bins_after_subsampling(hp.num_mels, hp.att_context_style == kChunkedLimited);
}

// The keys are read group by group into hp, stopping at the first error, and validate runs over
// the complete set at the end. On any status other than OK, hp may be partly filled and must not
// be used. A null context returns before hp is touched.
harkwell_status read_parakeet_hparams(const gguf_context * g, ParakeetHParams & hp) {
    if (g == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const struct {
        const char * key;
        int32_t & field;
    } enc[] = {{"stt.parakeet.encoder.n_layers", hp.n_layers},
               {"stt.parakeet.encoder.d_model", hp.d_model},
               {"stt.parakeet.encoder.n_heads", hp.n_heads},
               {"stt.parakeet.encoder.d_ff", hp.d_ff},
               {"stt.parakeet.encoder.conv_kernel", hp.conv_kernel},
               {"stt.parakeet.encoder.subsampling_factor", hp.subsampling_factor},
               {"stt.parakeet.encoder.subsampling_channels", hp.subsampling_channels},
               {"stt.parakeet.encoder.pos_emb_max_len", hp.pos_emb_max_len}};
    for (const auto & r : enc)
        if (harkwell_status s = req_u32(g, r.key, r.field); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_optional_bool_kv(g, "stt.parakeet.encoder.use_bias", kFamily, hp.use_bias, false);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = read_optional_bool_kv(g, "stt.parakeet.encoder.xscaling", kFamily, hp.xscaling, false);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s =
            read_optional_int32_kv(g, "stt.parakeet.encoder.att_context_left", kFamily, hp.att_context_left, -1);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s =
            read_optional_int32_kv(g, "stt.parakeet.encoder.att_context_right", kFamily, hp.att_context_right, -1);
        s != HARKWELL_OK)
        return s;
    // The file stores the pairs as one flat list: {70, 13, 70, 6} means (70, 13) and (70, 6).
    // Without the key, the menu is the single pair from att_context_left and att_context_right, so
    // later code can rely on at least one entry.
    std::vector<int32_t> flat;
    switch (read_int32_array_kv(g, "stt.parakeet.encoder.att_context_size_choices", flat)) {
    case KvResult::WrongType:
        return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)");
    case KvResult::Absent: hp.att_context_size_choices = {{hp.att_context_left, hp.att_context_right}}; break;
    case KvResult::Read:
        // The empty case is refused together with odd lengths, which is what makes the access to
        // element 0 below valid.
        if (flat.empty() || flat.size() % 2 != 0)
            return fail("parakeet: stt.parakeet.encoder.att_context_size_choices has odd length %zu (expected pairs)",
                        flat.size());
        hp.att_context_size_choices.clear();
        for (size_t i = 0; i < flat.size(); i += 2) hp.att_context_size_choices.emplace_back(flat[i], flat[i + 1]);
        // The first pair is the default geometry and repeats the two separate keys. If they
        // differed, code reading the keys and code reading the menu would work with different
        // contexts.
        if (hp.att_context_size_choices[0] != std::pair{hp.att_context_left, hp.att_context_right})
            return fail("parakeet: att_context_size_choices[0] = (%d, %d) but att_context_left/right = (%d, %d); GGUF "
                        "is inconsistent",
                        flat[0], flat[1], hp.att_context_left, hp.att_context_right);
        break;
    }
    if (harkwell_status s = opt_i32_array(g, "stt.parakeet.encoder.att_chunk_left_choices", hp.att_chunk_left_choices);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = opt_i32_array(g, "stt.parakeet.encoder.att_chunk_chunk_choices", hp.att_chunk_chunk_choices);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s = opt_i32_array(g, "stt.parakeet.encoder.att_chunk_right_choices", hp.att_chunk_right_choices);
        s != HARKWELL_OK)
        return s;
    std::string style;
    if (harkwell_status s = read_optional_string_kv(g, "stt.parakeet.encoder.att_context_style", kFamily, style, "regular");
        s != HARKWELL_OK)
        return s;
    if (style == "regular") hp.att_context_style = kRegular;
    else if (style == "chunked_limited") hp.att_context_style = kChunkedLimited;
    else if (style == "chunked_limited_with_rc") {
        hp.att_context_style = kChunkedLimitedWithRc;
        // A buffered stream takes one value from each of the three menus, so a single empty list
        // leaves it without a geometry. The other styles accept empty menus.
        if (hp.att_chunk_left_choices.empty() || hp.att_chunk_chunk_choices.empty() || hp.att_chunk_right_choices.empty())
            return fail("parakeet: att_context_style=chunked_limited_with_rc requires non-empty "
                        "att_chunk_{left,chunk,right}_choices arrays in the GGUF; got %zu/%zu/%zu entries",
                        hp.att_chunk_left_choices.size(), hp.att_chunk_chunk_choices.size(),
                        hp.att_chunk_right_choices.size());
    } else {
        return fail("parakeet: unsupported att_context_style \"%s\" (allowed: regular, chunked_limited, "
                    "chunked_limited_with_rc)",
                    style.c_str());
    }
    // -1 means the context is not given. validate compares the two sides with the kernel only when
    // both are non-negative: for a kernel of 9, (8, 0) and (4, 4) pass and (8, 1) is refused.
    if (harkwell_status s =
            read_optional_int32_kv(g, "stt.parakeet.encoder.conv_context_left", kFamily, hp.conv_context_left, -1);
        s != HARKWELL_OK)
        return s;
    if (harkwell_status s =
            read_optional_int32_kv(g, "stt.parakeet.encoder.conv_context_right", kFamily, hp.conv_context_right, -1);
        s != HARKWELL_OK)
        return s;
    std::string norm;
    if (harkwell_status s =
            read_optional_string_kv(g, "stt.parakeet.encoder.conv_norm_type", kFamily, norm, "batch_norm");
        s != HARKWELL_OK)
        return s;
    // The value 0 has an effect beyond binding: load_into folds the batch norm for it and skips
    // that step for layer norm.
    if (norm == "batch_norm") hp.conv_norm_type = 0;
    else if (norm == "layer_norm") hp.conv_norm_type = 1;
    else return fail("parakeet: unsupported conv_norm_type \"%s\" (allowed: batch_norm, layer_norm)", norm.c_str());
    // Zero is the default and means not given. For the cache size and the drop,
    // check_stream_geometry then derives its own values.
    const struct {
        const char * key;
        int32_t & field;
    } streaming[] = {{"stt.parakeet.encoder.streaming.pre_encode_cache_size", hp.pre_encode_cache_size},
                     {"stt.parakeet.encoder.streaming.drop_extra_pre_encoded", hp.drop_extra_pre_encoded},
                     {"stt.parakeet.encoder.streaming.sampling_frames_first", hp.sampling_frames_first}};
    for (const auto & r : streaming)
        if (harkwell_status s = read_optional_int32_kv(g, r.key, kFamily, r.field, 0); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_head(g, hp); s != HARKWELL_OK) return s;
    core::KeyReader fe{g, kFamily};
    // The frontend reader returns nothing and keeps its outcome in fe, so the status has to be
    // tested before moving on or a bad frontend key would go unnoticed.
    core::read_frontend_keys(fe, {}, hp);
    if (!fe.ok()) return fe.status;
    if (harkwell_status s = read_prompt(g, hp); s != HARKWELL_OK) return s;
    if (harkwell_status s = read_spk_kernel(g, hp); s != HARKWELL_OK) return s;
    // Validation waits until all groups are read because several rules cross them, such as the
    // durations against the joint outputs.
    return validate(hp);
}

}  // namespace harkwell::parakeet

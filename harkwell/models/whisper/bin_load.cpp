// Legacy single-file Whisper models: the core parses the file; this turns it into the WhisperModel a GGUF file
// gives, with the hyper-parameters, special ids and suppression lists the old format leaves implicit, the
// file's tensors under their GGUF names, its mel filter bank and a computed periodic Hann window.
#include <cmath>
#include <cstdio>
#include <memory>
#include <numbers>
#include <set>
#include <unordered_map>

#include "core/graph_util.h"
#include "core/backend.h"
#include "core/bin_loader.h"
#include "core/log.h"
#include "ggml-backend.h"
#include "models/whisper/whisper.h"

namespace harkwell::whisper {

namespace {

// Fills the leading %s of the log messages in this loader, so its failures can be told apart in a
// shared log.
constexpr const char * kTag = "whisper-bin";

// Token ids that derive_hparams puts into suppress_tokens for multilingual models. The ids are
// positions in the multilingual vocabulary, so they can't be mixed with the English list: the two
// agree up to 93 and then part, with 359 here against 357 there.
const int32_t k_whisper_multilingual_non_speech_tokens[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
    1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,
    9383,  10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956,
    20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};

// The counterpart for English-only models, whose vocabulary numbers its pieces differently.
// Picking the wrong list would suppress ordinary text tokens and let the intended ones through.
const int32_t k_whisper_english_non_speech_tokens[] = {
    1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
    62,    63,    90,    91,    92,    93,    357,   366,   438,   532,   685,   705,   796,   930,   1058,  1220,  1267,
    1279,  1303,  1343,  1377,  1391,  1635,  1782,  1875,  2162,  2361,  2488,  3467,  4008,  4211,  4600,  4808,
    5299,  5855,  6329,  7203,  9609,  9959,  10563, 10786, 11420, 11709, 11907, 13163, 13697, 13700, 14808, 15306,
    16410, 16791, 17992, 19203, 19510, 20724, 22305, 22935, 27007, 30109, 30420, 33409, 34949, 40283, 40493, 40549,
    47282, 49146};

// The order is part of the format: entry i has the token id sot + 1 + i, so "en" is 50259 and "zh"
// is 50260. Inserting or sorting entries would shift the id of each language after the change.
const char * const k_whisper_lang_codes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
// The loops over the languages cap their count at a literal 100, so a table of another length
// would read past its end or leave languages out.
static_assert(std::size(k_whisper_lang_codes) == 100);

// A rename for a tensor that occurs once in the model. The struct merely borrows its two strings;
// the layered rename() relies on this and points them at stack buffers that live until the call
// returns.
struct StaticRename {
    const char * bin_name;
    const char * gguf_name;
    // When true, the dimensions are multiplied into one, so a bias stored as [1, 384] becomes a
    // plain vector of 384. The convolution biases need this.
    bool flatten;
};

// A rename repeated for each layer. Both strings go to snprintf as formats with a single int
// argument, so each must hold exactly one %d and no other conversion.
struct LayeredRename {
    const char * bin_name;   // "%d" = layer
    const char * gguf_name;
};

// Each entry is required: rename() fails the load when the file lacks one. There is no entry for
// an output matrix, because the token embedding also serves as the output projection.
const StaticRename k_static_renames[] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight", false},
    {"encoder.conv1.weight", "enc.conv.0.weight", false},
    {"encoder.conv1.bias", "enc.conv.0.bias", true},
    {"encoder.conv2.weight", "enc.conv.1.weight", false},
    {"encoder.conv2.bias", "enc.conv.1.bias", true},
    {"encoder.ln_post.weight", "enc.final_norm.weight", false},
    {"encoder.ln_post.bias", "enc.final_norm.bias", false},
    {"decoder.positional_embedding", "dec.pos_emb.weight", false},
    {"decoder.token_embedding.weight", "dec.token_embd.weight", false},
    {"decoder.ln.weight", "dec.final_norm.weight", false},
    {"decoder.ln.bias", "dec.final_norm.bias", false},
};

// The tensors of one encoder block. Attention keys have a weight but no bias, so a file with a key
// bias would be turned down by all_consumed(). The table has 15 entries, a number that
// load_bin_into repeats when it sizes the tensor context.
const LayeredRename k_enc_block_renames[] = {
    {"encoder.blocks.%d.attn_ln.weight", "enc.blocks.%d.norm_attn.weight"},
    {"encoder.blocks.%d.attn_ln.bias", "enc.blocks.%d.norm_attn.bias"},
    {"encoder.blocks.%d.attn.query.weight", "enc.blocks.%d.attn.q.weight"},
    {"encoder.blocks.%d.attn.query.bias", "enc.blocks.%d.attn.q.bias"},
    {"encoder.blocks.%d.attn.key.weight", "enc.blocks.%d.attn.k.weight"},
    {"encoder.blocks.%d.attn.value.weight", "enc.blocks.%d.attn.v.weight"},
    {"encoder.blocks.%d.attn.value.bias", "enc.blocks.%d.attn.v.bias"},
    {"encoder.blocks.%d.attn.out.weight", "enc.blocks.%d.attn.out.weight"},
    {"encoder.blocks.%d.attn.out.bias", "enc.blocks.%d.attn.out.bias"},
    {"encoder.blocks.%d.mlp_ln.weight", "enc.blocks.%d.norm_ffn.weight"},
    {"encoder.blocks.%d.mlp_ln.bias", "enc.blocks.%d.norm_ffn.bias"},
    {"encoder.blocks.%d.mlp.0.weight", "enc.blocks.%d.ffn.fc1.weight"},
    {"encoder.blocks.%d.mlp.0.bias", "enc.blocks.%d.ffn.fc1.bias"},
    {"encoder.blocks.%d.mlp.2.weight", "enc.blocks.%d.ffn.fc2.weight"},
    {"encoder.blocks.%d.mlp.2.bias", "enc.blocks.%d.ffn.fc2.bias"},
};

// The tensors of one decoder block: self-attention, cross-attention, then feed-forward. The keys
// have no bias in either attention. Its 24 entries are also counted by hand in load_bin_into, so a
// new entry here needs the factor there raised.
const LayeredRename k_dec_block_renames[] = {
    {"decoder.blocks.%d.attn_ln.weight", "dec.blocks.%d.norm_self.weight"},
    {"decoder.blocks.%d.attn_ln.bias", "dec.blocks.%d.norm_self.bias"},
    {"decoder.blocks.%d.attn.query.weight", "dec.blocks.%d.self_attn.q.weight"},
    {"decoder.blocks.%d.attn.query.bias", "dec.blocks.%d.self_attn.q.bias"},
    {"decoder.blocks.%d.attn.key.weight", "dec.blocks.%d.self_attn.k.weight"},
    {"decoder.blocks.%d.attn.value.weight", "dec.blocks.%d.self_attn.v.weight"},
    {"decoder.blocks.%d.attn.value.bias", "dec.blocks.%d.self_attn.v.bias"},
    {"decoder.blocks.%d.attn.out.weight", "dec.blocks.%d.self_attn.out.weight"},
    {"decoder.blocks.%d.attn.out.bias", "dec.blocks.%d.self_attn.out.bias"},
    {"decoder.blocks.%d.cross_attn_ln.weight", "dec.blocks.%d.norm_cross.weight"},
    {"decoder.blocks.%d.cross_attn_ln.bias", "dec.blocks.%d.norm_cross.bias"},
    {"decoder.blocks.%d.cross_attn.query.weight", "dec.blocks.%d.cross_attn.q.weight"},
    {"decoder.blocks.%d.cross_attn.query.bias", "dec.blocks.%d.cross_attn.q.bias"},
    {"decoder.blocks.%d.cross_attn.key.weight", "dec.blocks.%d.cross_attn.k.weight"},
    {"decoder.blocks.%d.cross_attn.value.weight", "dec.blocks.%d.cross_attn.v.weight"},
    {"decoder.blocks.%d.cross_attn.value.bias", "dec.blocks.%d.cross_attn.v.bias"},
    {"decoder.blocks.%d.cross_attn.out.weight", "dec.blocks.%d.cross_attn.out.weight"},
    {"decoder.blocks.%d.cross_attn.out.bias", "dec.blocks.%d.cross_attn.out.bias"},
    {"decoder.blocks.%d.mlp_ln.weight", "dec.blocks.%d.norm_ffn.weight"},
    {"decoder.blocks.%d.mlp_ln.bias", "dec.blocks.%d.norm_ffn.bias"},
    {"decoder.blocks.%d.mlp.0.weight", "dec.blocks.%d.ffn.fc1.weight"},
    {"decoder.blocks.%d.mlp.0.bias", "dec.blocks.%d.ffn.fc1.bias"},
    {"decoder.blocks.%d.mlp.2.weight", "dec.blocks.%d.ffn.fc2.weight"},
    {"decoder.blocks.%d.mlp.2.bias", "dec.blocks.%d.ffn.fc2.bias"},
};

// The special ids the legacy format implies, by vocabulary size.
struct SpecialIds {
    // special_ids fills these by position, so the order of the fields must match its braced lists;
    // swapping two here would silently swap their ids.
    int32_t eot, sot, translate, transcribe, start_of_lm, prev_sot, no_speech, no_timestamps, timestamp_begin;
};

// English-only vocabularies have fixed ids. In larger ones the ids after the languages are counted
// back from the end, because each added language moves them up by one: 51865 entries give
// translate 50358 and timestamp_begin 50364, while 51866 give 50359 and 50365. The end-of-text and
// start ids come before the languages and stay put.
SpecialIds special_ids(int32_t n_vocab) {
    if (n_vocab < 51865) return {50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363};
    return {50257, 50258, n_vocab - 1507, n_vocab - 1506, n_vocab - 1505, n_vocab - 1504, n_vocab - 1503,
            n_vocab - 1502, n_vocab - 1501};
}

// Names the model from its dimensions, with the number of encoder layers as the main key. An
// unknown layer count gives plain "whisper" rather than an error.
std::string variant_of(const bin_loader::WhisperBinModel & bin) {
    const auto & h = bin.hparams;
    std::string v;
    switch (h.n_audio_layer) {
    case 4: v = "whisper-tiny"; break;
    case 6: v = "whisper-base"; break;
    case 12: v = "whisper-small"; break;
    case 24: v = "whisper-medium"; break;
    // Three models share 32 encoder layers. The decoder depth is tested first because the turbo
    // model also has 128 mel bands and would otherwise be named large-v3.
    case 32: v = h.n_text_layer == 4 ? "whisper-large-v3-turbo" : h.n_mels == 128 ? "whisper-large-v3" : "whisper-large"; break;
    default: v = "whisper"; break;
    }
    return bin.multilingual ? v : v + ".en";
}

// Fills the hyper-parameters from the file's header where it has them and from Whisper's fixed
// design where it has not. It needs the ids from special_ids and must run before resolve_tensors,
// which takes its layer counts from hp.
void derive_hparams(const bin_loader::WhisperBinModel & bin, const SpecialIds & id, WhisperHParams & hp) {
    const auto & h = bin.hparams;
    // Starts from defaults, so that no value from an earlier use of hp survives in a field that
    // isn't assigned below.
    hp = WhisperHParams{};
    hp.encoder_n_layers = h.n_audio_layer;
    hp.encoder_d_model = h.n_audio_state;
    hp.encoder_n_heads = h.n_audio_head;
    // The header has no feed-forward width; Whisper uses four times the model width, so a state of
    // 384 gives 1536.
    hp.encoder_ffn_dim = 4 * h.n_audio_state;
    hp.num_mel_bins = h.n_mels;
    hp.max_source_positions = h.n_audio_ctx;
    hp.decoder_n_layers = h.n_text_layer;
    hp.decoder_d_model = h.n_text_state;
    hp.decoder_n_heads = h.n_text_head;
    hp.decoder_ffn_dim = 4 * h.n_text_state;
    hp.max_target_positions = h.n_text_ctx;
    hp.vocab_size = h.n_vocab;
    hp.encoder_activation = hp.decoder_activation = "gelu";
    hp.tie_word_embeddings = true;
    hp.scale_embedding = false;
    hp.decoder_start_token_id = hp.sot_token_id = id.sot;
    // special_ids returns numbers for the two task tokens even for an English-only vocabulary, so
    // they are replaced by -1 here to mark the tasks as absent.
    hp.translate_token_id = bin.multilingual ? id.translate : -1;
    hp.transcribe_token_id = bin.multilingual ? id.transcribe : -1;
    hp.prev_sot_token_id = id.prev_sot;
    hp.no_timestamps_token_id = id.no_timestamps;
    if (bin.multilingual)
        hp.suppress_tokens.assign(std::begin(k_whisper_multilingual_non_speech_tokens),
                                  std::end(k_whisper_multilingual_non_speech_tokens));
    else
        hp.suppress_tokens.assign(std::begin(k_whisper_english_non_speech_tokens),
                                  std::end(k_whisper_english_non_speech_tokens));
    // The control tokens are suppressed for both kinds of model, with the raw ids and not the -1
    // values set above. End-of-text is left out, since decoding must be able to stop, and so is
    // the no-timestamps token.
    for (int32_t t : {id.sot, id.translate, id.transcribe, id.start_of_lm, id.prev_sot, id.no_speech})
        hp.suppress_tokens.push_back(t);
    // A separate list from suppress_tokens. Having end-of-text here and not there lets a
    // transcript end, but not before it has begun.
    hp.begin_suppress_tokens = {220, id.eot};
    hp.frontend_type = "mel";
    hp.num_mels = h.n_mels;
    // The front-end numbers below depend on each other: at 16000 Hz a window of 400 samples lasts
    // 25 ms and a hop of 160 lasts 10 ms. The file doesn't store them, and its filter bank has to
    // match n_fft, as upload_exact checks by size.
    hp.sample_rate = 16000;
    hp.n_fft = 400;
    hp.win_length = 400;
    hp.hop_length = 160;
    hp.window = "hann_periodic";
    hp.normalize = "whisper_logmel";
    hp.dither = hp.pre_emphasis = hp.f_min = 0.0f;
    hp.f_max = 8000.0f;
    hp.pad_mode = "reflect";
    hp.center = true;
    hp.mel_norm = "slaney";
    // One window of audio in three units: 30 s * 16000 Hz = 480000 samples, and 480000 / 160 =
    // 3000 frames. A change to one must be carried to the others.
    hp.chunk_length = 30;
    hp.n_samples = 480000;
    hp.nb_max_frames = 3000;
    hp.capability_lang_detect = hp.capability_translate = bin.multilingual;
    hp.capability_timestamps = true;
}

// Loads the file's vocabulary and then gives the special ids their text. A failure in the first
// step returns before any special piece has been added.
harkwell_status install_vocabulary(const bin_loader::WhisperBinModel & bin, const SpecialIds & id, Tokenizer & tok) {
    if (harkwell_status s = tok.load_decode_only_raw_bytes(bin.vocab, {-1, id.eot, id.eot, -1}); s != HARKWELL_OK)
        return s;
    tok.add_special_piece("<|endoftext|>", id.eot);
    tok.add_special_piece("<|startoftranscript|>", id.sot);
    tok.add_special_piece("<|startofprev|>", id.prev_sot);
    tok.add_special_piece("<|nospeech|>", id.no_speech);
    tok.add_special_piece("<|notimestamps|>", id.no_timestamps);
    // English-only models have no task or language pieces. Adding them there would also collide,
    // since sot + 1 + 99 = 50357 is that vocabulary's translate id.
    if (bin.multilingual) {
        tok.add_special_piece("<|translate|>", id.translate);
        tok.add_special_piece("<|transcribe|>", id.transcribe);
        // The cap keeps the index inside the code table when a header claims more languages. With
        // 99 languages the last entry, "yue", is left out and its would-be id, 50358, is the
        // translate token.
        for (int i = 0; i < std::min(bin.num_languages, 100); ++i)
            tok.add_special_piece(std::string("<|") + k_whisper_lang_codes[i] + "|>", id.sot + 1 + i);
    }
    // Timestamps step by 0.02 s from 0.00 to 30.00, both ends included, which makes 1501 pieces: i
    // = 7 gives "<|0.14|>". With 51865 entries the last id is 50364 + 1500 = 51864, the end of the
    // vocabulary.
    for (int i = 0; i <= 1500; ++i) {
        char piece[16];
        std::snprintf(piece, sizeof piece, "<|%.2f|>", i * 0.02);
        tok.add_special_piece(piece, id.timestamp_begin + i);
    }
    return HARKWELL_OK;
}

// Creates the weight tensors under their GGUF names and records where each one's bytes are.
class TensorResolver {
public:
    // Keeps references to the parsed file and the slot list, so both must outlive the resolver.
    // Call index() first, then rename() for each expected tensor, and all_consumed() last.
    TensorResolver(const bin_loader::WhisperBinModel & bin, ggml_context * ctx, std::vector<bin_loader::BinStreamSlot> & slots)
        : bin_(bin), ctx_(ctx), slots_(slots) {}

    // Maps each name in the file to its position. Duplicates are refused, because the map would
    // hide one of them and all_consumed() compares counts that are meaningful just for unique
    // names.
    harkwell_status index() {
        for (size_t i = 0; i < bin_.tensors.size(); ++i) {
            if (!by_name_.emplace(bin_.tensors[i].name, i).second) {
                log_msg(HARKWELL_LOG_ERROR, "%s: duplicate tensor \"%s\" in .bin", kTag, bin_.tensors[i].name.c_str());
                return HARKWELL_ERR_GGUF_LOAD;
            }
        }
        // A file tensor gets at most one slot under the rename tables, so this avoids regrowing
        // the list.
        slots_.reserve(bin_.tensors.size());
        return HARKWELL_OK;
    }

    // Looks up one file tensor, creates its ggml twin with the same type and shape under the GGUF
    // name, and records where its bytes lie. No weight data is read here.
    harkwell_status rename(const StaticRename & r) {
        const auto it = by_name_.find(r.bin_name);
        if (it == by_name_.end()) {
            log_msg(HARKWELL_LOG_ERROR, "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model",
                    kTag, r.bin_name, r.gguf_name);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        const bin_loader::BinTensorEntry & e = bin_.tensors[it->second];
        const auto type = static_cast<ggml_type>(e.type);
        int64_t ne[4] = {e.ne[0], e.ne[1], e.ne[2], e.ne[3]};
        int n_dims = e.n_dims;
        if (r.flatten) {
            ne[0] = e.ne[0] * e.ne[1] * e.ne[2] * e.ne[3];  // the parser bounded the product
            ne[1] = ne[2] = ne[3] = 1;
            n_dims = 1;
        }
        // ggml aborts on a row that is not whole blocks; the file's element count alone does not prove it.
        if (ne[0] % ggml_blck_size(type) != 0) {
            log_msg(HARKWELL_LOG_ERROR, "%s: tensor \"%s\" ne[0]=%lld is not a whole number of %s blocks", kTag, r.bin_name,
                    static_cast<long long>(ne[0]), ggml_type_name(type));
            return HARKWELL_ERR_GGUF_LOAD;
        }
        // The tensor has a shape but no memory yet; load_bin_into allocates the whole context at
        // once after the last tensor has been made.
        ggml_tensor * t = ggml_new_tensor(ctx_, type, n_dims, ne);
        if (t == nullptr) {
            log_msg(HARKWELL_LOG_ERROR, "%s: ggml_new_tensor failed for \"%s\"", kTag, r.gguf_name);
            return HARKWELL_ERR_GGUF_LOAD;
        }
        ggml_set_name(t, r.gguf_name);
        // Ties the new tensor to its byte range in the file, for stream_tensor_data_from_bin to
        // fill once the backend buffer exists.
        slots_.push_back({t, e.offset, e.nbytes});
        consumed_.insert(r.bin_name);
        return HARKWELL_OK;
    }

    // Puts the layer number into both names and hands over to the other overload. The buffers are
    // on the stack, which is fine because ggml_set_name and consumed_ make their own copies before
    // it returns.
    harkwell_status rename(const LayeredRename & r, int layer) {
        char bin_name[160], gguf_name[160];
        std::snprintf(bin_name, sizeof bin_name, r.bin_name, layer);
        std::snprintf(gguf_name, sizeof gguf_name, r.gguf_name, layer);
        return rename(StaticRename{bin_name, gguf_name, false});
    }

    // Fails when the file holds a tensor that no rename asked for, since ignoring a weight could
    // give a model that runs but computes something else. Names are unique and consumed_ only
    // receives names found in the file, so equal counts mean equal sets. Leftovers are logged one
    // by one before the error.
    harkwell_status all_consumed() const {
        if (consumed_.size() >= bin_.tensors.size()) return HARKWELL_OK;
        for (const auto & e : bin_.tensors)
            if (consumed_.count(e.name) == 0)
                log_msg(HARKWELL_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", kTag,
                        e.name.c_str());
        return HARKWELL_ERR_GGUF_LOAD;
    }

private:
    const bin_loader::WhisperBinModel & bin_;
    ggml_context * ctx_;
    // Owned by load_bin_into, which passes it to the streaming step after this object is gone.
    std::vector<bin_loader::BinStreamSlot> & slots_;
    std::unordered_map<std::string, size_t> by_name_;
    // Names as the file spells them, not the GGUF names, so they can be compared with the parsed
    // entries.
    std::set<std::string> consumed_;
};

// Walks the rename tables for the whole model and stops at the first failure. The layer counts
// come from hp: a file with more blocks than its header says is caught by all_consumed(), one with
// fewer by a missing name in rename().
harkwell_status resolve_tensors(const bin_loader::WhisperBinModel & bin, const WhisperHParams & hp, ggml_context * ctx,
                                std::vector<bin_loader::BinStreamSlot> & slots) {
    TensorResolver r(bin, ctx, slots);
    if (harkwell_status s = r.index(); s != HARKWELL_OK) return s;
    for (const StaticRename & e : k_static_renames)
        if (harkwell_status s = r.rename(e); s != HARKWELL_OK) return s;
    for (int i = 0; i < hp.encoder_n_layers; ++i)
        for (const LayeredRename & e : k_enc_block_renames)
            if (harkwell_status s = r.rename(e, i); s != HARKWELL_OK) return s;
    for (int i = 0; i < hp.decoder_n_layers; ++i)
        for (const LayeredRename & e : k_dec_block_renames)
            if (harkwell_status s = r.rename(e, i); s != HARKWELL_OK) return s;
    return r.all_consumed();
}

// Copies computed or parsed floats into an allocated tensor. The sizes must match exactly: too
// many bytes would overrun the tensor, and too few would leave its tail undefined.
harkwell_status upload_exact(ggml_tensor * t, const std::vector<float> & values, const char * what) {
    const size_t have = values.size() * sizeof(float);
    if (have != ggml_nbytes(t)) {
        log_msg(HARKWELL_LOG_ERROR, "%s: %s size mismatch (have %zu bytes, expected %zu)", kTag, what, have,
                ggml_nbytes(t));
        return HARKWELL_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(t, values.data(), 0, have);
    return HARKWELL_OK;
}

// Builds the model in stages that depend on each other: hyper-parameters and vocabulary, then
// tensor shapes, then backend memory, then data. On an error m is left partly filled, and the
// caller discards it.
harkwell_status load_bin_into(WhisperModel & m, const bin_loader::WhisperBinModel & bin, const char * path,
                              const harkwell_model_load_params * params) {
    const SpecialIds id = special_ids(bin.hparams.n_vocab);
    m.variant = variant_of(bin);
    m.backend_name.clear();
    WhisperHParams & hp = m.hparams;
    derive_hparams(bin, id, hp);
    if (harkwell_status s = install_vocabulary(bin, id, m.tok); s != HARKWELL_OK) return s;

    apply_family_invariants(m);
    // Comes after apply_family_invariants so that, whatever that sets, an English-only model
    // doesn't offer language detection or translation.
    if (!bin.multilingual) m.caps.lang_detect = m.caps.translate = false;
    m.lang_codes.clear();
    m.lang_token_ids.clear();
    if (bin.multilingual) {
        // Codes and ids are filled in step, so the same index serves both lists. 50259 is sot + 1
        // for the multilingual vocabularies, the same ids install_vocabulary registers.
        for (int i = 0; i < std::min(bin.num_languages, 100); ++i) {
            m.lang_codes.emplace_back(k_whisper_lang_codes[i]);
            m.lang_token_ids.push_back(50259 + i);
        }
    } else {
        // English gets a code but no token id, because this vocabulary has no language tokens;
        // lang_token_ids stays empty.
        m.lang_codes.emplace_back("en");
    }
    m.set_languages(m.lang_codes);

    // Upper bound on the tensors in the context: 15 per encoder block, 24 per decoder block, and
    // 111 for the 11 single tensors, the filter bank, the window and headroom. Four layers on each
    // side give 60 + 96 + 111 = 267, of which 169 are used.
    const size_t n_tensors = 15 * static_cast<size_t>(hp.encoder_n_layers) + 24 * static_cast<size_t>(hp.decoder_n_layers) + 111;
    m.store.ctx = graph::new_context(n_tensors * ggml_tensor_overhead());
    if (m.store.ctx == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    std::vector<bin_loader::BinStreamSlot> slots;
    // One row of n_fft / 2 + 1 = 201 frequency bins per mel band. This tensor and the window don't
    // go through the resolver, so they have no slot and are filled by upload_exact further down.
    ggml_tensor * bank = ggml_new_tensor_2d(m.store.ctx, GGML_TYPE_F32, hp.n_fft / 2 + 1, hp.num_mels);
    ggml_tensor * window = ggml_new_tensor_1d(m.store.ctx, GGML_TYPE_F32, hp.n_fft);
    if (bank == nullptr || window == nullptr) return HARKWELL_ERR_GGUF_LOAD;
    ggml_set_name(bank, "frontend.mel_filterbank");
    ggml_set_name(window, "frontend.window");
    if (harkwell_status s = resolve_tensors(bin, hp, m.store.ctx, slots); s != HARKWELL_OK) return s;
    // Needs the tensors to exist under their GGUF names, so it follows resolve_tensors. Doing this
    // and the id check before the backend starts lets a bad file fail without allocating weight
    // memory.
    if (harkwell_status s = build_whisper_weights(m.store.ctx, hp, m.weights); s != HARKWELL_OK) return s;
    if (harkwell_status s = check_token_ids(m); s != HARKWELL_OK) return s;

    if (harkwell_status s = load_common::init_backends(params != nullptr ? params->backend : 0,
                                                       params != nullptr ? params->device : nullptr, k_default_variant,
                                                       m.store.plan);
        s != HARKWELL_OK)
        return s;
    m.backend = m.store.plan.primary;
    m.backend_name = ggml_backend_name(m.backend);
    // Gives memory to each tensor created so far in the context, so a tensor added after this line
    // would have none. The data can be written from here on.
    m.store.buffer = ggml_backend_alloc_ctx_tensors(m.store.ctx, m.backend);
    if (m.store.buffer == nullptr) {
        log_msg(HARKWELL_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", kTag);
        return HARKWELL_ERR_GGUF_LOAD;
    }
    // Marks the buffer as weights, which ggml's scheduler uses when it decides where to run the
    // operations that read them.
    ggml_backend_buffer_set_usage(m.store.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    if (harkwell_status s = bin_loader::stream_tensor_data_from_bin(path, slots, k_default_variant); s != HARKWELL_OK)
        return s;
    // A copy, because bin is const and the vector is moved into the mel front end at the end. The
    // upload must come before that move, which leaves the vector without its values; the same goes
    // for the window.
    std::vector<float> filters = bin.mel_filters;
    if (harkwell_status s = upload_exact(bank, filters, "mel filterbank"); s != HARKWELL_OK) return s;
    std::vector<float> hann = hann_periodic(hp.n_fft);
    if (harkwell_status s = upload_exact(window, hann, "hann window"); s != HARKWELL_OK) return s;
    return install_mel_from_buffers(hp, std::move(filters), std::move(hann), m.mel);
}

}  // namespace

// Divides by n and not n - 1, which makes the window periodic: n = 4 gives 0, 0.5, 1, 0.5, and the
// next value would be the first again. The sum is done in double and rounded once. Zero or a
// negative n gives an empty vector.
std::vector<float> hann_periodic(int n) {
    std::vector<float> w(static_cast<size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i)
        w[static_cast<size_t>(i)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n)));
    return w;
}

harkwell_status load_from_bin(const char * path, const harkwell_model_load_params * params, harkwell_model ** out) {
    // Cleared before the other arguments are checked, so a caller that passed a valid out sees
    // null after any failure.
    if (out != nullptr) *out = nullptr;
    if (path == nullptr || params == nullptr || out == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    bin_loader::WhisperBinModel bin;
    if (harkwell_status s = bin_loader::parse_whisper_bin(path, bin); s != HARKWELL_OK) return s;
    // Owned here until the load has succeeded, so each error return below destroys the partly
    // built model.
    auto m = std::make_unique<WhisperModel>();
    m->ops = &arch;
    if (harkwell_status s = load_bin_into(*m, bin, path, params); s != HARKWELL_OK) return s;
    // Covers the parsing as well as the upload, since t0 was taken before the file was opened.
    m->load_us = ggml_time_us() - t0;
    *out = m.release();
    return HARKWELL_OK;
}

}  // namespace harkwell::whisper

// Cohere keys and their checks.
#include "core/key_reader.h"
#include "core/loader.h"
#include "core/log.h"
#include "models/cohere/cohere.h"

namespace harkwell::cohere {

namespace {

constexpr const char * kFamily = "cohere";
using core::refuse;

}  // namespace

// Reads the keys first and validates afterwards. vocab_size and the bos and eos ids are not set
// here, because load_into takes them from the tokenizer.
harkwell_status read_cohere_hparams(const gguf_context * gguf, CohereHParams & hp) {
    if (gguf == nullptr) return HARKWELL_ERR_INVALID_ARGUMENT;
    core::KeyReader r;
    r.gguf = gguf;
    r.family = kFamily;
    encdec::read_encoder_keys(r, "stt.cohere.encoder.", true, hp);
    r.u32("stt.cohere.decoder.n_layers", hp.decoder_n_layers);
    r.u32("stt.cohere.decoder.hidden_size", hp.hidden_size);
    r.u32("stt.cohere.decoder.n_heads", hp.decoder_n_heads);
    r.u32("stt.cohere.decoder.inner_size", hp.inner_size);
    r.u32("stt.cohere.decoder.max_seq_len", hp.max_seq_len);
    r.str("stt.cohere.decoder.activation", hp.activation);
    r.u32("stt.cohere.decoder_start_token_id", hp.decoder_start_token_id);
    r.flag("stt.cohere.head.log_softmax", hp.log_softmax, true);
    r.flag("stt.cohere.head.tied_weights", hp.tied_weights, true);
    encdec::read_frontend_keys(r, hp);
    // The reads above are not tested one by one; the reader's status is looked at once, before a
    // value is relied on.
    if (r.status != HARKWELL_OK) return r.status;

    if (harkwell_status s = encdec::check_encoder(hp, kFamily); s != HARKWELL_OK) return s;
    // Must come before the remainder below, where zero heads would mean a division by zero.
    if (hp.decoder_n_layers <= 0 || hp.hidden_size <= 0 || hp.decoder_n_heads <= 0 || hp.inner_size <= 0 ||
        hp.max_seq_len <= 0)
        return refuse("cohere: decoder hparams must be positive");
    // The heads split the hidden width evenly: 1024 over 8 heads gives 128 each, while 1000 over
    // 16 leaves 8 and is refused.
    if (hp.hidden_size % hp.decoder_n_heads != 0)
        return refuse("cohere: decoder hidden (%d) not divisible by n_heads (%d)", hp.hidden_size, hp.decoder_n_heads);
    if (harkwell_status s = encdec::check_decoder_activation(hp.activation, kFamily); s != HARKWELL_OK) return s;
    return encdec::check_frontend(hp, kFamily);
}

}  // namespace harkwell::cohere

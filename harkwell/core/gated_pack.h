#pragma once
// Packing of gated decoder layers bound with Granite's field names (norm_attn, norm_ffn, wq, wk, wv, wo, gate,
// up, down) into the causal-LM decoder views, after the check that gate and up share a type.
#include <vector>

#include "core/causal_lm.h"
#include "core/log.h"
#include "harkwell.h"

namespace harkwell::causal_lm {

// 0, or 4 after "<family>: ffn gate/up dtype mismatch at <layer_word> layer N" or a failed packing (logged).
template <class Block>
harkwell_status pack_gated_layers(const std::vector<Block> & blocks, ggml_backend_t backend, int hidden,
                                  int intermediate, PackedGateUpHandles & handles, std::vector<BlockView> & views,
                                  const char * family, const char * layer_word) {
    std::vector<LayerToPack> layers;
    for (size_t l = 0; l < blocks.size(); ++l) {
        const Block & d = blocks[l];
        if (d.gate->type != d.up->type) {
            log_msg(HARKWELL_LOG_ERROR, "%s: ffn gate/up dtype mismatch at %s layer %d", family, layer_word,
                    static_cast<int>(l));
            return HARKWELL_ERR_GGUF_LOAD;
        }
        layers.push_back({{.attn_norm = d.norm_attn, .ffn_norm = d.norm_ffn, .wq = d.wq, .wk = d.wk, .wv = d.wv,
                           .wo = d.wo, .ffn_down = d.down},
                          d.gate, d.up});
    }
    return pack_decoder_views(backend, hidden, intermediate, std::move(layers), handles, views, family)
               ? HARKWELL_OK
               : HARKWELL_ERR_GGUF_LOAD;
}

}  // namespace harkwell::causal_lm

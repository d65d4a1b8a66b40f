#pragma once
// What both Granite Speech loaders (autoregressive and NAR) share: the log-mel front end of their "stt.frontend."
// values, with the tables a file may store in place of the computed ones.
#include <memory>

#include "core/loader.h"
#include "core/frontends/mel_config.h"
#include "core/frontends/mel_frontend.h"
#include "core/frontends/mel_setup.h"
#include "harkwell.h"

namespace harkwell::granite_load {

// The front end of hp's sizes, pad mode, window and normalisation with the given band and pre-emphasis:
// 0, or 4 for a stored table of the wrong type or size (logged by the reader).
template <class HParams>
harkwell_status install_mel(const HParams & hp, float pre_emphasis, float f_min, float f_max, const Loader & loader,
                            const char * family, std::unique_ptr<MelFrontend> & out) {
    MelConfig c = mel_config_of(hp);
    c.pre_emphasis = pre_emphasis;
    c.f_min = f_min;
    c.f_max = f_max;
    c.window = hp.window;
    c.normalize = hp.normalize;
    if (harkwell_status s = mel_setup::read_stored_tables(loader.gguf, loader.path.c_str(), c, family); s != HARKWELL_OK)
        return s;
    out = std::make_unique<MelFrontend>(c);
    return HARKWELL_OK;
}

}  // namespace harkwell::granite_load

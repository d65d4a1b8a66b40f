// The table-driven reader of the plain-named front-end keys.
#include "core/frontends/frontend_keys.h"

#include <utility>

namespace harkwell::core {

namespace {
// Entries are read in this order, which decides the key reported when several are bad. A fallback
// makes pad_mode and mel_norm optional; dropping it would make them required. The three window
// sizes use neither fallback nor flag.
constexpr FrontendExtra kMelExtras[] = {{FrontendExtra::PadMode, "reflect"}, {FrontendExtra::MelNorm, "slaney"},
                                        {FrontendExtra::Center, nullptr, true}, {FrontendExtra::ChunkLength},
                                        {FrontendExtra::NSamples}, {FrontendExtra::NbMaxFrames}};
// Dither is listed here because Floats::None skips the block that reads it for other tables. Read
// this way it is required, and the table's dither_range is not applied.
constexpr FrontendExtra kFbank[] = {{FrontendExtra::FbankStyle},
                                    {FrontendExtra::Dither},
                                    {FrontendExtra::UpscaleSamples, nullptr, true},
                                    {FrontendExtra::SnipEdges, nullptr, true},
                                    {FrontendExtra::LfrM},
                                    {FrontendExtra::LfrN}};
}  // namespace

// Leaves `floats` at Required and num_mels ahead of the sample rate. The extern declarations in
// the header give both constexpr tables external linkage; without them each would be private to
// this unit.
constexpr FrontendKeyTable kMelFrontendKeys{.extras = kMelExtras};
constexpr FrontendKeyTable kFbankFrontendKeys{.floats = FrontendKeyTable::Floats::None, .extras = kFbank};

harkwell_status check_sample_rate(const char * family, int64_t rate) {
    if (rate == kSampleRate) return HARKWELL_OK;
    return refuse("%s: KV \"stt.frontend.sample_rate\" = %lld, but the front end computes features of %d Hz audio",
                  family, static_cast<long long>(rate), kSampleRate);
}

void read_sample_rate(KeyReader & r, int32_t & out) {
    r.u32("stt.frontend.sample_rate", out);
    // The rate is checked only after a good read, so a missing or malformed key keeps its own
    // status instead of having it replaced by the check's.
    if (r.ok()) r.status = check_sample_rate(r.family, out);
}

// No step tests for failure: the reader skips what follows its first error, and the caller looks
// at r.status afterwards. `hp` may then be partly filled, so it is to be used only when r.ok()
// holds.
void read_frontend_keys(KeyReader & r, const FrontendKeyTable & keys, FrontendHParams & hp) {
    r.str("stt.frontend.type", hp.frontend_type);
    if (keys.rate_first) read_sample_rate(r, hp.sample_rate);
    r.u32("stt.frontend.num_mels", hp.num_mels);
    if (!keys.rate_first) read_sample_rate(r, hp.sample_rate);
    r.u32("stt.frontend.n_fft", hp.n_fft);
    r.u32("stt.frontend.win_length", hp.win_length);
    r.u32("stt.frontend.hop_length", hp.hop_length);
    r.str("stt.frontend.window", hp.window);
    r.str("stt.frontend.normalize", hp.normalize);
    if (keys.floats != FrontendKeyTable::Floats::None) {
        // The order is tied to the table: entry i takes keys.fallbacks[i], and entry 0 must stay
        // dither, as it alone gets dither_range.
        const std::pair<const char *, float *> floats[] = {{"stt.frontend.dither", &hp.dither},
                                                           {"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                                           {"stt.frontend.f_min", &hp.f_min},
                                                           {"stt.frontend.f_max", &hp.f_max}};
        for (size_t i = 0; i < 4; ++i) {
            const FloatRange range = i == 0 ? keys.dither_range : FloatRange::Finite;
            if (keys.floats == FrontendKeyTable::Floats::Optional)
                r.opt_f32(floats[i].first, keys.fallbacks[i], *floats[i].second, range);
            else
                r.f32(floats[i].first, *floats[i].second, range);
        }
    }
    // Each entry reads one key into one field, and a new Field value needs a case here or its
    // entry would read nothing.
    for (const FrontendExtra & e : keys.extras) {
        switch (e.field) {
        case FrontendExtra::PadMode:
        case FrontendExtra::MelNorm: {
            const bool pad = e.field == FrontendExtra::PadMode;
            const char * key = pad ? "stt.frontend.pad_mode" : "stt.frontend.mel_norm";
            // A reference, so the read below lands in `hp` itself and not in a copy.
            std::string & out = pad ? hp.pad_mode : hp.mel_norm;
            // With the fallback "slaney" an absent mel_norm yields that text; with a null fallback
            // the key is required.
            if (e.fallback != nullptr) r.opt_str(key, out, e.fallback);
            else r.str(key, out);
            break;
        }
        case FrontendExtra::Center: r.flag("stt.frontend.center", hp.center, e.flag); break;
        case FrontendExtra::LogClampMin: r.f32("stt.frontend.log_clamp_min", hp.log_clamp_min); break;
        case FrontendExtra::LogClampMax: r.f32("stt.frontend.log_clamp_max", hp.log_clamp_max); break;
        case FrontendExtra::ChunkLength: r.opt_u32("stt.frontend.chunk_length", hp.chunk_length); break;
        case FrontendExtra::NSamples: r.opt_u32("stt.frontend.n_samples", hp.n_samples); break;
        case FrontendExtra::NbMaxFrames: r.opt_u32("stt.frontend.nb_max_frames", hp.nb_max_frames); break;
        case FrontendExtra::FbankStyle: r.str("stt.frontend.fbank_style", hp.fbank_style); break;
        // The same field as in the floats block, so a table should list it only with Floats::None,
        // or the key is read twice.
        case FrontendExtra::Dither: r.f32("stt.frontend.dither", hp.dither); break;
        case FrontendExtra::UpscaleSamples: r.flag("stt.frontend.upscale_samples", hp.upscale_samples, e.flag); break;
        case FrontendExtra::SnipEdges: r.flag("stt.frontend.snip_edges", hp.snip_edges, e.flag); break;
        case FrontendExtra::LfrM: r.u32("stt.frontend.lfr_m", hp.lfr_m); break;
        case FrontendExtra::LfrN: r.u32("stt.frontend.lfr_n", hp.lfr_n); break;
        }
    }
}

}  // namespace harkwell::core

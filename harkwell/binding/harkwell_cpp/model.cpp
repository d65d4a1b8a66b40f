/*
 * Loads models and opens sessions on them, turning library statuses into errors and library
 * strings into owned copies. A loaded model lives in a shared ModelInner, which copies of Model
 * share and which frees the library's model when the last owner goes. Sessions opened here receive
 * that same ModelInner.
 */
#include "harkwell_cpp/model.h"

#include "harkwell_cpp/session.h"
#include "harkwell_cpp/text.h"
#include "harkwell_cpp/version.h"

namespace harkwell_cpp::model {

namespace {

std::vector<std::string> copy_list(const char * const * items, int32_t n) {
    std::vector<std::string> out;
    // A null array gives an empty list whatever count comes with it.
    if (items == nullptr) return out;
    for (int32_t i = 0; i < n; ++i) out.push_back(text::from_c(items[i]));
    return out;
}

}  // namespace

error::Result<Model> Model::load(std::string_view path, int32_t backend_request,
                                 const std::optional<backend::Device> & device) {
    // The version check runs before any parameter record is initialised or passed, so a mismatch
    // ends the load without touching the file.
    if (auto ok = version::ensure_compatible(); !ok) return std::unexpected(ok.error());
    auto c_path = text::to_c(path);
    if (!c_path) return std::unexpected(c_path.error());
    harkwell_model_load_params params;
    harkwell_model_load_params_init(&params);
    params.backend = backend_request;
    params.device = device ? device->handle : nullptr;
    harkwell_model * raw = nullptr;
    if (const harkwell_status s = harkwell_model_load_file(c_path->c_str(), &params, &raw); s != HARKWELL_OK)
        return std::unexpected(error::error_for_status(s, "load " + *c_path));
    // From here the raw pointer belongs to the ModelInner; on the failure path above nothing was
    // adopted, so nothing is freed.
    return adopt(raw);
}

Model Model::adopt(harkwell_model * raw) { return Model(std::make_shared<ModelInner>(raw)); }

Capabilities Model::capabilities() const {
    harkwell_capabilities caps;
    harkwell_capabilities_init(&caps);
    harkwell_model_get_capabilities(raw(), &caps);
    Capabilities c;
    c.languages = copy_list(caps.languages, caps.n_languages);
    c.translate_targets = copy_list(caps.translate_targets, caps.n_translate_targets);
    c.sample_rate = caps.sample_rate;
    // A value outside 0..4 is reported as 0, which keeps the range promised by the field.
    c.timestamps = (caps.timestamps >= 0 && caps.timestamps <= 4) ? caps.timestamps : 0;
    c.lang_detect = caps.lang_detect;
    c.translate = caps.translate;
    c.streaming = caps.streaming;
    c.max_audio_ms = caps.max_audio_ms;
    return c;
}

std::string Model::arch() const { return text::from_c(harkwell_model_arch_string(raw())); }
std::string Model::backend() const { return text::from_c(harkwell_model_backend(raw())); }
bool Model::supports(uint8_t feature) const { return harkwell_model_supports(raw(), feature); }

error::Result<session::Session> Model::session() const {
    harkwell_session_params params;
    harkwell_session_params_init(&params);
    // Set after the init call, so these zeros replace whatever defaults it wrote.
    params.n_threads = 0;
    params.kv_type = 0;
    params.n_ctx = 0;
    harkwell_session * raw_session = nullptr;
    if (const harkwell_status s = harkwell_session_init(raw(), &params, &raw_session); s != HARKWELL_OK)
        return std::unexpected(error::error_for_status(s, "session init"));
    // The session takes the shared inner_ beside its own handle, because run needs the model's
    // lock and stream_active flag.
    return session::Session(inner_, raw_session);
}

}  // namespace harkwell_cpp::model

#pragma once
// A loaded model as a shared, self-freeing handle. Runs on all sessions of one model are serialised by the
// model's lock; queries take no lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harkwell.h"
#include "harkwell_cpp/backend.h"
#include "harkwell_cpp/error.h"

namespace harkwell_cpp::session {
class Session;
}

namespace harkwell_cpp::model {

struct ModelInner {
    explicit ModelInner(harkwell_model * m) : raw(m) {}
    ~ModelInner() { harkwell_model_free(raw); }
    ModelInner(const ModelInner &) = delete;
    ModelInner & operator=(const ModelInner &) = delete;

    std::mutex lock;  // held exactly around each run
    std::atomic<bool> stream_active{false};  // no streaming here yet; a stream would refuse runs
    harkwell_model * raw;
};

struct Capabilities {
    std::vector<std::string> languages;
    std::vector<std::string> translate_targets;
    uint32_t sample_rate = 0;
    int32_t timestamps = 0;  // 0..4
    bool lang_detect = false;
    bool translate = false;
    bool streaming = false;
    int64_t max_audio_ms = 0;
};

struct Limits {
    int32_t n_ctx = 0;
    int64_t max_audio_ms = 0;
    int64_t kv_cache_bytes = 0;
};

class Model {
public:
    // Version check, then harkwell_model_load_file with the request and the device (or automatic).
    static error::Result<Model> load(std::string_view path, int32_t backend_request = HARKWELL_BACKEND_AUTO,
                                     const std::optional<backend::Device> & device = std::nullopt);
    // Takes ownership of a model loaded elsewhere (for instance by a test architecture).
    static Model adopt(harkwell_model * raw);

    Capabilities capabilities() const;
    std::string arch() const;
    std::string backend() const;
    bool supports(uint8_t feature) const;
    error::Result<session::Session> session() const;

    ModelInner & inner() const { return *inner_; }
    harkwell_model * raw() const { return inner_->raw; }

private:
    explicit Model(std::shared_ptr<ModelInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<ModelInner> inner_;
    friend class session::Session;
};

}  // namespace harkwell_cpp::model

#pragma once
// An inference session holding a reference to its model, so the model outlives it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "harkwell.h"
#include "harkwell_cpp/error.h"
#include "harkwell_cpp/family.h"
#include "harkwell_cpp/model.h"
#include "harkwell_cpp/result.h"

namespace harkwell_cpp::session {

struct RunOptions {
    int32_t task = HARKWELL_TASK_TRANSCRIBE;
    int32_t timestamps = HARKWELL_TIMESTAMPS_DEFAULT;
    int32_t pnc = HARKWELL_SWITCH_DEFAULT;
    int32_t itn = HARKWELL_SWITCH_DEFAULT;
    int32_t diarize = HARKWELL_SWITCH_DEFAULT;
    bool keep_special_tokens = false;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    int32_t family_option = -1;
    std::optional<family::RunExtension> extension;
    int32_t max_new_tokens = 0;  // 0: the family's own cap
    // Polled on the running thread during the run; true stops it (the aborted error). Empty: never.
    std::function<bool()> abort;
};

class Session {
public:
    // Mono float samples at the model's sample rate. Aborted and truncated runs return an error that
    // still carries the partial transcript (Error::partial()).
    error::Result<result::Transcript> run(std::span<const float> samples, const RunOptions & options = {});
    error::Result<model::Limits> limits() const;

    harkwell_session * raw() const { return handle_.get(); }

private:
    friend class model::Model;
    struct Free {
        void operator()(harkwell_session * s) const { harkwell_session_free(s); }
    };
    Session(std::shared_ptr<model::ModelInner> model, harkwell_session * raw) : model_(std::move(model)), handle_(raw) {}

    // Declared first so it is destroyed last: the session is freed before its model.
    std::shared_ptr<model::ModelInner> model_;
    std::unique_ptr<harkwell_session, Free> handle_;
};

// Copies the session's current result into owned values.
result::Transcript materialize_run(const harkwell_session * session);

}  // namespace harkwell_cpp::session

/*
 * Gives recognisers without hotword support an already completed answer, so callers wait on one
 * future type for every engine.
 */
#include "transcribe/asr_model/asr_model.h"

#include <ostream>

namespace quorvel::transcribe {

std::ostream & operator<<(std::ostream & out, const EngineError & e) { return out << e.text; }

HotwordsFuture AsrModel::apply_hotwords(std::vector<std::string>) { return ready_hotwords_future(); }

HotwordsFuture ready_hotwords_future(std::expected<void, std::string> result) {
    std::promise<std::expected<void, std::string>> p;
    // The result is stored before the future leaves, so get() returns without waiting.
    p.set_value(std::move(result));
    return p.get_future();
}

}  // namespace quorvel::transcribe

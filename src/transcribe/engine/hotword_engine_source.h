#pragma once
// The hotword runtime's view of the engine manager: a snapshot holds the read handle for one
// reconciliation, and the switch's release unloads through the manager's write side.
#include "transcribe/engine/asr_engine_manager.h"
#include "transcribe/postprocess/hotword_runtime.h"

namespace quorvel::transcribe {

class EngineHotwordSource final : public HotwordEngineSource {
public:
    explicit EngineHotwordSource(AsrEngineManager & engines) : engines_(engines) {}

    asio::awaitable<std::optional<HotwordEngineView>> snapshot() override;
    asio::awaitable<void> unload() override { return engines_.unload(); }

private:
    AsrEngineManager & engines_;
};

}  // namespace quorvel::transcribe

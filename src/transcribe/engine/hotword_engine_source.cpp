#include "transcribe/engine/hotword_engine_source.h"

namespace quorvel::transcribe {

asio::awaitable<std::optional<HotwordEngineView>> EngineHotwordSource::snapshot() {
    auto snap = co_await engines_.get_engine_snapshot();
    if (!snap) co_return std::nullopt;
    auto handle = std::make_shared<AsrEngineHandle>(std::move(snap->handle));
    HotwordEngineView view;
    view.generation = snap->generation;
    view.contextual = (*handle)->model_type() == asr_model_type::AsrModelType::ParaformerChineseContextual;
    // The view owns the handle, so the recogniser stays in the slot while this can be called.
    view.apply_hotwords = [model = &**handle](std::vector<std::string> words) {
        return model->apply_hotwords(std::move(words)).get();
    };
    view.handle = std::move(handle);
    co_return view;
}

}  // namespace quorvel::transcribe

/*
 * Connects the ONNX recognisers to the engine factory: constructor slots get closures that create
 * an engine when called, and a catalogue search can supply the model directory lookup they use.
 */
#include "transcribe/recognizers/onnx_engines.h"

#include "model_store/catalog.h"
#include "model_store/location.h"
#include "transcribe/recognizers/paraformer.h"
#include "transcribe/recognizers/paraformer_contextual.h"
#include "transcribe/recognizers/sensevoice.h"

namespace quorvel::transcribe {
namespace {

// Error text passes through unchanged; a created engine is moved out and upcast to the AsrModel
// pointer the factory expects.
template <class Made> EngineResult shared(Made made) {
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<AsrModel>(std::move(*made));
}

}  // namespace

void register_onnx_engines(EngineConstructors & c, ModelDirLookup lookup) {
    // Each closure holds its own copy of lookup, and no model is loaded until the slot is called.
    c.paraformer_chinese = [lookup] { return shared(ParaformerChineseEngine::create(lookup)); };
    c.paraformer_english = [lookup] { return shared(ParaformerEnglishEngine::create(lookup)); };
    c.paraformer_contextual = [lookup] { return shared(ParaformerContextualEngine::create(lookup)); };
    c.sense_voice = [lookup](const std::string & language) { return shared(SenseVoiceEngine::create(lookup, language)); };
}

ModelDirLookup catalog_model_lookup(const model_store::ModelLocation & location, const model_store::Catalog & catalog) {
    return [&location, &catalog](std::string_view dir_name) -> std::optional<std::filesystem::path> {
        // The first entry with this name decides. An unknown name and a known entry whose
        // directory is not found both give none.
        for (const auto & spec : catalog.all())
            if (spec.dir_name == dir_name) return location.find_model_dir(spec);
        return std::nullopt;
    };
}

}  // namespace quorvel::transcribe

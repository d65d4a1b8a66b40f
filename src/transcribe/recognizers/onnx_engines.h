#pragma once
// Puts the ONNX recognisers into the engine factory's constructor table.
#include "transcribe/asr_model/engine_factory.h"
#include "transcribe/recognizers/model_files.h"

namespace quorvel::model_store {
class Catalog;
class ModelLocation;
}  // namespace quorvel::model_store

namespace quorvel::transcribe {

// Fills the Paraformer (Chinese, English, contextual) and SenseVoice slots; the GGUF slot is left
// as it is. `lookup` must stay valid as long as the table is used.
void register_onnx_engines(EngineConstructors & constructors, ModelDirLookup lookup);

// The catalogue entry named `dir_name`, complete in the model store or among the shipped models.
// Both references must outlive the lookup.
ModelDirLookup catalog_model_lookup(const model_store::ModelLocation & location, const model_store::Catalog & catalog);

}  // namespace quorvel::transcribe

#pragma once
// The catalogue's models at full size for the benchmarks that run the program's own engine path: random weights
// that tools/fixtures/make_full_size_models.py (the ONNX models) and the family kit (the GGUF ones) write once into
// the bench scratch folder, at the catalogue's exact file sizes, and found through the model store's own check, so a
// bench runs only models the program would accept. Never committed, never run in CI.
#include <filesystem>
#include <string>

#include "asr_model_type/asr_model_type.h"
#include "model_store/location.h"

namespace bench {

std::filesystem::path full_models_dir();
// Writes what is missing; false when a generator fails.
bool ensure_full_models();
// Makes full_models_dir() the store of `location`.
void use_full_models(quorvel::model_store::ModelLocation & location);
// The catalogue entries of `type` the store does not accept, by directory name; empty when it would load.
std::string refused_by_the_store(quorvel::asr_model_type::AsrModelType type);

}  // namespace bench

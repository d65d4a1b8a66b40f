/*
 * Fills one folder with full-size models laid out as the model store expects, then points a store
 * location at it. The ONNX models come from a Python script that is told the catalogue's file
 * sizes; the GGUF ones come from the family kit and are linked into place. A bench calls
 * ensure_full_models() first, and can then ask refused_by_the_store() what is still not accepted.
 */
#include "full_models.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "model_store/catalog.h"
#include "transcribe/punctuation/punctuation_engine.h"

namespace bench {

namespace fs = std::filesystem;
namespace ms = quorvel::model_store;
using quorvel::asr_model_type::AsrModelType;

fs::path full_models_dir() { return fs::path(BENCH_TMP) / "full_models"; }

bool ensure_full_models() {
    const fs::path base = full_models_dir();
    const auto & catalog = ms::builtin_catalog();
    nlohmann::json sizes = nlohmann::json::object();
    for (const auto & spec : catalog.all())
        for (const auto & f : spec.files) sizes[spec.dir_name][f.path] = f.size;
    fs::create_directories(base);
    const fs::path sizes_file = base / "catalogue-sizes.json";
    std::ofstream(sizes_file) << sizes.dump(1);
    // The punctuation model stands for the whole ONNX set: when it is complete the script is not
    // run.
    if (!catalog.find(quorvel::transcribe::kPunctuationModelDir)->is_complete_in(base)) {
        std::fprintf(stderr, "writing the full-size ONNX models: %s\n", base.c_str());
        const std::string cmd = std::string("'") + QUORVEL_PYTHON + "' '" + QUORVEL_SOURCE_DIR +
                                "/tools/fixtures/make_full_size_models.py' '" + base.string() + "' 4 --sizes '" +
                                sizes_file.string() + "'";
        if (std::system(cmd.c_str()) != 0) return false;
    }
    struct Gguf {
        const char * file, *kit;
        AsrModelType type;
    };
    // Seed 2 for FunASR-Nano: the first seed's random decoder, at the fitted vocabulary, writes line breaks only,
    // a blank text that never reaches the output.
    for (const Gguf & g : {Gguf{"funasr_nano_full_q8_0_catalogue_seed2.gguf", "funasr_nano --size full --type q8_0 --seed 2",
                                AsrModelType::FunAsrNano},
                           Gguf{"qwen3_asr_full_q5_k_m_catalogue.gguf", "qwen3_asr --size full --type q5_k_m",
                                AsrModelType::Qwen3Asr1_7B}}) {
        const auto & spec = catalog.recognition_model(g.type);
        const auto & file = spec.files.front();
        // Passes the catalogue's size in bytes, so the generated file matches the entry it stands
        // in for.
        const std::string kit = std::string(g.kit) + " --fit " + std::to_string(file.size);
        const std::string path = ensure_kit_model({}, g.file, kit, "writing the full-size model");
        if (path.empty()) return false;
        const fs::path link = base / spec.dir_name / file.path;
        fs::create_directories(link.parent_path());
        std::error_code ec;
        // create_symlink fails on a path that exists, so an earlier link goes first. The later
        // call resets `ec`, so only its own result is tested. The target is absolute because a
        // relative one would be resolved from the link's folder.
        fs::remove(link, ec);
        fs::create_symlink(fs::absolute(path), link, ec);
        if (ec) return false;
    }
    return true;
}

void use_full_models(ms::ModelLocation & location) { location.set_base_dir(full_models_dir()); }

std::string refused_by_the_store(AsrModelType type) {
    ms::ModelLocation location;
    use_full_models(location);
    std::string out;
    for (const auto * spec : ms::builtin_catalog().required_models(type))
        if (!location.find_model_dir(*spec)) out += (out.empty() ? "" : ", ") + spec->dir_name;
    return out;
}

}  // namespace bench

/*
 * Describes the downloadable models and which of them each recognition type needs, and checks or
 * removes their files on disk. A ModelSpec names a directory and its files with sizes; its methods
 * work on that directory under a base path given by the caller. The Catalog owns the specs and
 * keeps, per recognition type, a list of indices into them. Its lookups hand out pointers and
 * references into its own storage, so these are valid only as long as the catalog is;
 * builtin_catalog returns one that lives until the program exits.
 */
#include "model_store/catalog.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fsutil/dirs.h"
#include "fsutil/file_io.h"

namespace quorvel::model_store {

// Checks each listed file against its listed size and stops at the first that fails. Files that
// are not listed are ignored, and contents are not compared.
bool ModelSpec::is_complete_in(const std::filesystem::path & base) const {
    const auto dir = base / dir_name;
    for (const auto & f : files)
        if (!fsutil::is_complete_file(dir / f.path, f.size)) return false;
    return true;
}

namespace {
// unlink, not a recursive or directory-aware remove: a directory in place of a file is an error.
std::expected<void, std::string> remove_file_if_present(const std::filesystem::path & p) {
    // A missing file counts as removed, so a removal that failed halfway can simply be run again.
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(fsutil::errno_text(errno));
}
}  // namespace

std::expected<void, std::string> ModelSpec::remove_from(const std::filesystem::path & base) const {
    const auto dir = base / dir_name;
    for (const auto & f : files) {
        const auto file = dir / f.path;
        // Both the finished file and its partial download go. The first error ends the loop and
        // leaves the remaining files in place.
        if (auto r = remove_file_if_present(file); !r) return r;
        if (auto r = remove_file_if_present(part_path(file)); !r) return r;
    }
    // Only an empty directory goes; one holding other files stays.
    (void)::rmdir(dir.c_str());
    return {};
}

std::filesystem::path part_path(const std::filesystem::path & file) {
    auto p = file;
    // Appended to the full name, so am.mvn becomes am.mvn.part. Replacing the extension would let
    // files that differ only in extension share one partial file.
    p += ".part";
    return p;
}

Catalog::Catalog(std::vector<ModelSpec> all, Required required) : all_(std::move(all)), required_(std::move(required)) {}

std::vector<const ModelSpec *> Catalog::required_models(AsrModelType t) const {
    std::vector<const ModelSpec *> out;
    // at() throws on an index outside the list instead of reading past it. The order of the
    // indices is kept.
    for (auto i : required_[static_cast<std::size_t>(t)]) out.push_back(&all_.at(i));
    return out;
}

const ModelSpec & Catalog::recognition_model(AsrModelType t) const {
    // The first index of a type is its recognition model; an empty list makes at(0) throw.
    return all_.at(required_[static_cast<std::size_t>(t)].at(0));
}

const Catalog & builtin_catalog() {
    // Built once, on the first call; the language makes this initialization thread-safe.
    static const Catalog catalog = [] {
        const std::string v205 = "v2.0.5";
        std::vector<ModelSpec> all = {
            {"speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx",
             "iic/speech_paraformer-large_asr_nat-zh-cn-16k-common-vocab8404-onnx", v205,
             {{"config.yaml", 2509}, {"tokens.json", 93676}, {"am.mvn", 11203}, {"model_quant.onnx", 238380216}}},
            {"speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx",
             "iic/speech_paraformer-large_asr_nat-en-16k-common-vocab10020-onnx", v205,
             {{"config.yaml", 2742}, {"tokens.json", 170601}, {"am.mvn", 11203}, {"model_quant.onnx", 241696870}}},
            {"speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx",
             "iic/speech_paraformer-large-contextual_asr_nat-zh-cn-16k-common-vocab8404-onnx", v205,
             {{"config.yaml", 2532},
              {"tokens.json", 93676},
              {"am.mvn", 11203},
              {"model_quant.onnx", 871251660},
              {"model_eb.onnx", 25618359},
              {"seg_dict", 8287834}}},
            {"SenseVoiceSmall-onnx", "iic/SenseVoiceSmall-onnx", "4e95991ddb34c70e9b94f026d62ac82a9d941ae1",
             {{"config.yaml", 1855}, {"tokens.json", 352064}, {"am.mvn", 11203}, {"model_quant.onnx", 241216270}}},
            {"fun-asr-nano-2512-q8-0", "Fernhollow/Fun-ASR-Nano-2512-GGUF", "3ca31b2b0bad0fffbda028ed7d7dd41ebf08fa20",
             {{"Fun-ASR-Nano-2512-Q8_0.gguf", 891270912}}},
            {"qwen3-asr-1.7b-q5-k-m", "Fernhollow/Qwen3-ASR-1.7B-GGUF", "9cc6493b1a2ea6c538c59e1be6a1c771b5872917",
             {{"Qwen3-ASR-1.7B-Q5_K_M.gguf", 1517290464}}},
            {"punc_ct-transformer_zh-cn-common-vocab272727-onnx",
             "iic/punc_ct-transformer_zh-cn-common-vocab272727-onnx", v205,
             {{"config.yaml", 810}, {"tokens.json", 4207480}, {"model_quant.onnx", 282752912}}},
            {"speech_fsmn_vad_zh-cn-16k-common-onnx", "iic/speech_fsmn_vad_zh-cn-16k-common-onnx", v205,
             {{"config.yaml", 1215}, {"am.mvn", 8040}, {"configuration.json", 598}, {"model_quant.onnx", 506744}}},
        };
        // Indices into `all` above.
        enum : std::size_t { ZhPara, EnPara, CtxPara, SenseVoice, FunAsr, Qwen3, Punc, Vad };
        Catalog::Required required;
        // The recognition model must come first, since recognition_model takes entry 0. The
        // indices follow the order of the list above, so a new entry needs its enumerator at the
        // same position. ParaformerEnglish, for example, holds 1, 7 and 6.
        required[static_cast<std::size_t>(AsrModelType::ParaformerChinese)] = {ZhPara, Vad, Punc};
        required[static_cast<std::size_t>(AsrModelType::ParaformerEnglish)] = {EnPara, Vad, Punc};
        required[static_cast<std::size_t>(AsrModelType::ParaformerChineseContextual)] = {CtxPara, Vad, Punc};
        required[static_cast<std::size_t>(AsrModelType::FunAsrNano)] = {FunAsr, Vad};
        required[static_cast<std::size_t>(AsrModelType::Qwen3Asr1_7B)] = {Qwen3, Vad};
        required[static_cast<std::size_t>(AsrModelType::SenseVoiceSmall)] = {SenseVoice, Vad};
        return Catalog(std::move(all), std::move(required));
    }();
    return catalog;
}

// Matches the directory name exactly and gives null for an unknown one.
const ModelSpec * Catalog::find(std::string_view dir_name) const {
    for (const auto & spec : all_)
        if (spec.dir_name == dir_name) return &spec;
    return nullptr;
}

}  // namespace quorvel::model_store

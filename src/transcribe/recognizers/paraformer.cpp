/*
 * Loads a Paraformer model for Chinese or English and turns audio into text with it. Each create()
 * hands its constant variant to the shared load(), which finds the directory, loads the front end
 * and then the ONNX session, and returns both as Parts. transcribe() then passes the samples
 * through features, model run and decoding, and the first step that fails ends the call with its
 * own message.
 */
#include "transcribe/recognizers/paraformer.h"

#include <filesystem>

#include "logging/log.h"

namespace quorvel::transcribe {

// load() reads everything here except type, which the create() functions pass to the constructor.
struct ParaformerVariant {
    asr_model_type::AsrModelType type;
    const char * dir_name;
    const char * target;
    const char * init_text;
    logging::Level init_level;
    logging::Level dir_level;
    logging::Level choice_level;
    const char * ok_text;
};

namespace {

using logging::Level;

// Initialised by position: the three levels are, in order, for the start, directory and file
// choice records. They share one type, so swapping two still compiles.
const ParaformerVariant kChinese{asr_model_type::AsrModelType::ParaformerChinese,
                                 kParaformerChineseDir,
                                 "quorvel_lib::transcribe::paraformer_chinese",
                                 "初始化 Paraformer 中文引擎，模型: ",
                                 Level::Debug,
                                 Level::Trace,
                                 Level::Trace,
                                 "✅ Paraformer 中文引擎初始化成功"};
const ParaformerVariant kEnglish{asr_model_type::AsrModelType::ParaformerEnglish,
                                 kParaformerEnglishDir,
                                 "quorvel_lib::transcribe::paraformer_english",
                                 "初始化 Paraformer 英文引擎，模型: ",
                                 Level::Info,
                                 Level::Info,
                                 Level::Info,
                                 "✅ Paraformer 英文引擎初始化成功"};

}  // namespace

std::expected<ParaformerEngine::Parts, std::string> ParaformerEngine::load(const ParaformerVariant & v,
                                                                           const ModelDirLookup & lookup) {
    const logging::Logger log{v.target};
    log.write(v.init_level, std::string(v.init_text) + v.dir_name);
    const auto dir = lookup(v.dir_name);
    if (!dir) return std::unexpected(std::string(kModelNotReadyPrefix) + v.dir_name);
    log.write(v.dir_level, "模型目录: " + quoted_path(*dir));

    // Loaded before the model file is looked for, so a front end error is reported ahead of a
    // missing model.
    auto front = load_paraformer_front(*dir);
    if (!front) return std::unexpected(front.error());

    auto file = *dir / "model_quant.onnx";
    // Presence alone decides: a quantised file that exists but fails to load is not replaced by
    // the standard one.
    if (std::filesystem::exists(file)) {
        log.write(v.choice_level, "使用量化版模型");
    } else {
        log.write(v.choice_level, "使用标准版模型");
        file = *dir / "model.onnx";
    }
    // Reached with a missing file when neither variant was found, so the message names model.onnx.
    if (!std::filesystem::exists(file)) return std::unexpected("模型文件不存在: " + quoted_path(file));
    log.write(Level::Trace, "加载 ONNX 模型: " + quoted_path(file));
    auto session = onnx::load_session(file, {.intra_op_threads = 2},
                                      {"读取模型文件失败: ", "创建 Session Builder 失败: ", "设置线程数失败: ", "加载 ONNX 模型失败: "});
    if (!session) return std::unexpected(session.error());
    log.info("{}", v.ok_text);
    return Parts{std::move(*front), std::make_shared<LockedSession>(std::move(*session))};
}

// The stop check is unnamed and never polled here, so a started call runs to its end or to its
// first error.
EngineText ParaformerEngine::transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck &) {
    auto speech = paraformer_features(parts_.front, std::move(samples), sample_rate);
    if (!speech) return std::unexpected(speech.error());
    // The null argument is the place of the hotword bias, which these models run without.
    auto scores = run_paraformer(*parts_.session, *speech, nullptr, "转换 logits 为 Array3 失败: ");
    if (!scores) return std::unexpected(scores.error());
    return decode_paraformer(parts_.front.decoder, *scores);
}

std::expected<std::shared_ptr<ParaformerChineseEngine>, std::string> ParaformerChineseEngine::create(
    const ModelDirLookup & lookup) {
    auto parts = load(kChinese, lookup);
    if (!parts) return std::unexpected(parts.error());
    // The inherited constructor keeps the base's protected access, so std::make_shared could not
    // call it; this static member can.
    return std::shared_ptr<ParaformerChineseEngine>(new ParaformerChineseEngine(kChinese.type, std::move(*parts)));
}

std::expected<std::shared_ptr<ParaformerEnglishEngine>, std::string> ParaformerEnglishEngine::create(
    const ModelDirLookup & lookup) {
    auto parts = load(kEnglish, lookup);
    if (!parts) return std::unexpected(parts.error());
    return std::shared_ptr<ParaformerEnglishEngine>(new ParaformerEnglishEngine(kEnglish.type, std::move(*parts)));
}

}  // namespace quorvel::transcribe

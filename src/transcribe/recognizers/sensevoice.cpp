/*
 * Recognizes a 16 kHz recording in one model pass and decodes the scores as CTC. create loads the
 * config, feature processor, token list and session in turn and gives up at the first failure.
 * transcribe computes features, runs the session with the language id fixed at creation, and
 * passes the scores through ctc_greedy_ids and then ctc_ids_to_text. The session lock covers the
 * run and the greedy step that reads its output; features before it and text assembly after it run
 * unlocked.
 */
#include "transcribe/recognizers/sensevoice.h"

#include <cmath>
#include <filesystem>
#include <limits>

#include <nlohmann/json.hpp>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "text/json_limits.h"
#include "text/utf8.h"
#include "transcribe/frontend/config_loader.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger sensevoice_log{"quorvel_lib::transcribe::sensevoice"};

constexpr std::size_t kQueryFrames = 4;
constexpr std::string_view kWordStart = "\xE2\x96\x81";  // "▁"

// The position of a string in the JSON array is its token id, so order matters. Syntax errors
// arrive as an error value, while an array holding something other than strings makes the
// conversion throw; both end in the same message prefix.
std::expected<std::vector<std::string>, std::string> load_tokens(const std::filesystem::path & file) {
    auto text = fsutil::read_utf8_file(file);
    if (!text) return std::unexpected("读取 tokens.json 失败: " + text.error().description);
    auto parsed = quorvel::text::parse_json_limited<nlohmann::json>(*text);
    if (!parsed) return std::unexpected("解析 tokens.json 失败: " + parsed.error());
    try {
        return parsed->get<std::vector<std::string>>();
    } catch (const std::exception & e) {
        return std::unexpected(std::string("解析 tokens.json 失败: ") + e.what());
    }
}

// Works on bytes: the marker is three bytes long and is replaced by one space, so "▁hello" becomes
// " hello". Other multi-byte characters pass through intact, because the marker's first byte is a
// UTF-8 lead byte and cannot occur inside another character.
std::string replace_word_starts(std::string_view token) {
    std::string out;
    for (std::size_t i = 0; i < token.size();) {
        if (token.substr(i, kWordStart.size()) == kWordStart) {
            out += ' ';
            i += kWordStart.size();
        } else {
            out += token[i++];
        }
    }
    return out;
}

}  // namespace

std::int32_t sensevoice_language_id(std::string_view language) {
    if (language == "zh") return 3;
    if (language == "en") return 4;
    if (language == "yue") return 7;
    if (language == "ja") return 11;
    if (language == "ko") return 12;
    return 0;
}

std::vector<std::size_t> ctc_greedy_ids(std::span<const float> logits, std::size_t vocab, std::size_t valid_frames) {
    std::vector<std::size_t> ids;
    if (vocab == 0) return ids;
    // Limits the count to complete rows really present, which keeps the row pointer inside the
    // data. With 50 scores, a vocabulary of 5 and 12 claimed frames, 10 are used.
    valid_frames = std::min(valid_frames, logits.size() / vocab);
    // With four frames or fewer the loop never runs, and the empty id list later becomes an empty
    // text.
    for (std::size_t f = kQueryFrames; f < valid_frames; ++f) {
        const float * row = logits.data() + f * vocab;
        float best = -std::numeric_limits<float>::infinity();
        std::size_t best_id = 0;
        for (std::size_t v = 0; v < vocab; ++v)
            if (row[v] > best) {  // strict: the lowest index wins a tie, NaN never compares larger
                best = row[v];
                best_id = v;
            }
        ids.push_back(best_id);
    }
    return ids;
}

std::string ctc_ids_to_text(std::span<const std::size_t> ids, const std::vector<std::string> & tokens) {
    std::string text;
    // Starting at the blank id means the first real id is never mistaken for a repeat.
    std::size_t previous = 0;
    for (const auto id : ids) {
        // A blank between two equal ids keeps both: 5 5 0 5 7 yields tokens 5, 5, 7, because the 0
        // resets `previous` before the third 5.
        const bool repeat = id == 0 || id == previous;
        previous = id;
        // `previous` has already been updated here, so an id skipped for being out of range, or
        // for naming a special token, still separates equal ids on either side of it.
        if (repeat || id >= tokens.size()) continue;
        const auto & token = tokens[id];
        if (token.size() >= 2 && token.starts_with("<|")) continue;
        text += replace_word_starts(token);
    }
    // The first word's marker has become a leading space, which trimming removes: "▁hello" and
    // "▁world" give "hello world".
    return std::string(text::trim(text));
}

std::expected<std::shared_ptr<SenseVoiceEngine>, std::string> SenseVoiceEngine::create(const ModelDirLookup & lookup,
                                                                                      const std::string & language) {
    const auto dir = lookup(kSenseVoiceDir);
    if (!dir) return std::unexpected(std::string(kModelNotReadyPrefix) + kSenseVoiceDir);
    sensevoice_log.info("初始化 SenseVoice 引擎，模型目录: {}", quoted_path(*dir));

    auto config = load_config(*dir / "config.yaml");
    if (!config) return std::unexpected(config.error());
    const auto & fc = config->frontend_conf;
    // Dither is 0 here, unlike the 1.0 of the Paraformer front, so no random noise is mixed into
    // the features.
    auto fbank = FbankExtractor::with_dither(static_cast<float>(fc.fs), fc.n_mels, 0.0f);
    auto features = FeatureProcessor::create(*dir / "am.mvn", fc.lfr_m, fc.lfr_n);
    if (!features) return std::unexpected(features.error());
    auto tokens = load_tokens(*dir / "tokens.json");
    if (!tokens) return std::unexpected(tokens.error());

    const auto file = *dir / "model_quant.onnx";
    std::error_code ec;
    // With the error_code overload a failing lookup returns false instead of throwing, so an
    // unreachable file gets this message too.
    if (!std::filesystem::exists(file, ec)) return std::unexpected("模型文件不存在: " + quoted_path(file));
    auto session = onnx::load_session(file, {.intra_op_threads = 2},
                                      {"读取模型文件失败: ", "创建 Session Builder 失败: ", "设置线程数失败: ", "加载 ONNX 模型失败: "});
    if (!session) return std::unexpected(session.error());
    sensevoice_log.info("✅ SenseVoice 引擎初始化成功，语言: {}", language);
    // The constructor is private, which rules out make_shared. An unknown language is not refused:
    // it maps to id 0.
    return std::shared_ptr<SenseVoiceEngine>(new SenseVoiceEngine(std::move(fbank), std::move(*features),
                                                                  std::move(*tokens), std::move(*session),
                                                                  sensevoice_language_id(language)));
}

SenseVoiceEngine::SenseVoiceEngine(FbankExtractor fbank, FeatureProcessor features, std::vector<std::string> tokens,
                                   onnx::Session session, std::int32_t language_id)
    : fbank_(std::move(fbank)),
      features_(std::move(features)),
      tokens_(std::move(tokens)),
      session_(std::move(session)),
      language_id_(language_id) {}

// The stop check is not consulted, since the recording goes through as a single model run. The
// rate is tested before emptiness, so empty audio at 16 kHz succeeds with an empty text, while a
// wrong rate fails even without samples.
EngineText SenseVoiceEngine::transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck &) {
    if (sample_rate != 16000)
        return std::unexpected("SenseVoice 需要 16kHz 音频，收到 " + std::to_string(sample_rate) + "Hz");
    if (samples.empty()) return std::string();
    auto fbank = fbank_.compute(samples);
    if (!fbank) return std::unexpected(fbank.error());
    const auto speech = features_.process(std::move(*fbank));

    // These three locals back the one-element spans in `inputs` and must outlive the run.
    const auto frames = static_cast<std::int32_t>(speech.rows);
    const std::int32_t language = language_id_;
    const std::int32_t textnorm = kSenseVoiceTextNorm;
    const std::vector<onnx::Input> inputs{
        {"speech", onnx::TensorRef(std::span<const float>(speech.data),
                                   {1, static_cast<std::int64_t>(speech.rows), static_cast<std::int64_t>(speech.cols)})},
        {"speech_lengths", onnx::TensorRef(std::span<const std::int32_t>(&frames, 1), {1})},
        {"language", onnx::TensorRef(std::span<const std::int32_t>(&language, 1), {1})},
        {"textnorm", onnx::TensorRef(std::span<const std::int32_t>(&textnorm, 1), {1})},
    };
    static const std::vector<std::string> kOutputs{"ctc_logits", "encoder_out_lens"};

    // Declared outside the block so that the lock and the output tensors are gone before the text
    // is put together.
    std::vector<std::size_t> ids;
    {
        const std::lock_guard guard(session_lock_);
        auto out = session_.run(inputs, kOutputs);
        if (!out) {
            const auto & e = out.error();
            if (e.stage == onnx::Stage::CreateInput)
                return std::unexpected("创建 " + e.name + " tensor 失败: " + e.message);
            if (e.stage == onnx::Stage::ReadOutput) return std::unexpected("提取 " + e.name + " 失败: " + e.message);
            return std::unexpected("ONNX 推理失败: " + e.message);
        }
        const auto & logits = (*out)[0];
        const auto & lens = (*out)[1];
        if (logits.type() != onnx::ElementType::Float32)
            return std::unexpected(std::string("提取 ctc_logits 失败: 元素类型为 ") + onnx::to_string(logits.type()));
        if (lens.type() != onnx::ElementType::Int32)
            return std::unexpected(std::string("提取 encoder_out_lens 失败: 元素类型为 ") + onnx::to_string(lens.type()));
        const auto & shape = logits.shape();
        if (shape.size() != 3) return std::unexpected("ctc_logits 维度错误: " + shape_text(shape));
        // Outside the model's contract: say so instead of guessing a text.
        if (lens.i32().empty()) return std::unexpected(std::string("encoder_out_lens 没有元素"));
        // Also catches a negative width, which the size_t cast below would turn into a huge
        // vocabulary.
        if (shape[2] <= 0) return std::unexpected("ctc_logits 词表维度为 0: " + shape_text(shape));
        const auto f = static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0));
        // The reported length is capped by the frame axis and a negative one counts as 0. With 104
        // frames and a length of 90, n is 90 and frames 4 to 89 are decoded, giving 86 ids.
        const auto n = std::min(f, static_cast<std::size_t>(std::max(lens.i32()[0], 0)));
        ids = ctc_greedy_ids(logits.f32(), static_cast<std::size_t>(shape[2]), n);
    }
    return ctc_ids_to_text(ids, tokens_);
}

}  // namespace quorvel::transcribe

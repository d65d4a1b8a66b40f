/*
 * Takes audio samples to text for the Paraformer engines in steps the caller chains:
 * load_paraformer_front once, then paraformer_features, run_paraformer and decode_paraformer for a
 * recording. The front is only read after loading, and of these steps only the model run takes the
 * session lock, so features and decoding happen outside it. Failures come back as message text
 * rather than exceptions from the model run. decode_paraformer indexes three axes without looking,
 * relying on the rank check made during the run.
 */
#include "transcribe/recognizers/paraformer_core.h"

#include <algorithm>
#include <exception>

#include "text/utf8.h"
#include "transcribe/recognizers/model_files.h"
#include "transcribe/recognizers/resample.h"
#include "transcribe/frontend/config_loader.h"

namespace quorvel::transcribe {
namespace {

constexpr std::uint32_t kModelRate = 16000;

bool has_output(const onnx::Session & s, const std::string & name) {
    const auto & names = s.output_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::expected<ParaformerScores, std::string> run_locked(LockedSession & model, const Array2f & speech,
                                                        const Array2f * bias, const char * convert_text) {
    // Held until the function returns, so waiting callers start only after this run's outputs have
    // been checked and moved out.
    const auto guard = model.lock.lock();
    // The span given to speech_lengths points at this local, so it has to stay alive until run has
    // returned.
    const auto frames = static_cast<std::int32_t>(speech.rows);
    std::vector<onnx::Input> inputs{
        {"speech", onnx::TensorRef(std::span<const float>(speech.data),
                                   {1, static_cast<std::int64_t>(speech.rows), static_cast<std::int64_t>(speech.cols)})},
        {"speech_lengths", onnx::TensorRef(std::span<const std::int32_t>(&frames, 1), {1})},
    };
    // A null bias leaves the input out altogether, for models that take no bias_embed. Otherwise
    // the matrix gets a leading batch axis: 3 rows of 512 go in as [1, 3, 512].
    if (bias)
        inputs.push_back({"bias_embed", onnx::TensorRef(std::span<const float>(bias->data),
                                                        {1, static_cast<std::int64_t>(bias->rows),
                                                         static_cast<std::int64_t>(bias->cols)})});
    // Outputs the model does not have are a broken model, not a failed run.
    for (const char * name : {"logits", "token_num"})
        if (!has_output(model.session, name)) return std::unexpected(std::string("推理任务失败: 模型没有输出 ") + name);

    // The order here fixes the indexes used below: element 0 of the result is logits, element 1 is
    // token_num.
    static const std::vector<std::string> kOutputs{"logits", "token_num"};
    auto out = model.session.run(inputs, kOutputs);
    if (!out) {
        const auto & e = out.error();
        // The failing stage and tensor name select the message prefix. An input that is neither
        // speech nor speech_lengths can only be the bias, so it takes the last branch.
        if (e.stage == onnx::Stage::CreateInput) {
            const char * what = e.name == "speech" ? "创建 feats tensor 失败: "
                                : e.name == "speech_lengths" ? "创建 len tensor 失败: "
                                                             : "创建 bias tensor 失败: ";
            return std::unexpected(what + e.message);
        }
        if (e.stage == onnx::Stage::ReadOutput)
            return std::unexpected((e.name == "token_num" ? "提取 token_num 失败: " : "提取 logits 失败: ") + e.message);
        return std::unexpected("ONNX 推理失败: " + e.message);
    }
    auto & logits = (*out)[0];
    if (logits.type() != onnx::ElementType::Float32)
        return std::unexpected(std::string("提取 logits 失败: 元素类型为 ") + onnx::to_string(logits.type()));
    if (logits.shape().size() != 3) return std::unexpected("logits 维度错误: " + shape_text(logits.shape()));
    // Makes sure the data really fills the shape before the decoder gets a view built from that
    // shape. A shape of [1, 20, 8404], for instance, needs exactly 168080 values.
    if (logits.size() != onnx::element_count(logits.shape()))
        return std::unexpected(std::string(convert_text) + "数据长度与形状 " + shape_text(logits.shape()) + " 不符");
    const auto & count = (*out)[1];
    if (count.type() != onnx::ElementType::Int32)
        return std::unexpected(std::string("提取 token_num 失败: 元素类型为 ") + onnx::to_string(count.type()));
    if (count.i32().empty()) return std::unexpected(std::string("推理任务失败: token_num 没有元素"));
    // The scores are moved, not copied, out of the result, so `out` must not be read for logits
    // after this. The emptiness check above is what makes reading element 0 of the count valid.
    return ParaformerScores{std::move(logits), static_cast<std::int64_t>(count.i32()[0])};
}

}  // namespace

std::expected<ParaformerFront, std::string> load_paraformer_front(const std::filesystem::path & dir) {
    // Has to load first: the sample rate, mel count, LFR settings and predictor bias for the other
    // components come from it.
    auto config = load_config(dir / "config.yaml");
    if (!config) return std::unexpected(config.error());
    const auto & fc = config->frontend_conf;
    // Dither 1.0 whatever config.yaml says: the models were trained with it.
    auto fbank = FbankExtractor::with_dither(static_cast<float>(fc.fs), fc.n_mels, 1.0f);
    auto features = FeatureProcessor::create(dir / "am.mvn", fc.lfr_m, fc.lfr_n);
    if (!features) return std::unexpected(features.error());
    // A config without predictor_bias counts as a bias of 0, not as an error.
    auto decoder = TokenDecoder::create(dir / "tokens.json", config->model_conf.predictor_bias.value_or(0));
    if (!decoder) return std::unexpected(decoder.error());
    return ParaformerFront{std::move(fbank), std::move(*features), std::move(*decoder)};
}

std::expected<Array2f, std::string> paraformer_features(const ParaformerFront & front, std::vector<float> samples,
                                                        std::uint32_t sample_rate) {
    if (samples.empty()) return std::unexpected(std::string("音频数据为空"));
    if (sample_rate != kModelRate) samples = resample_linear(samples, sample_rate, kModelRate);
    // Checked a second time because resampling can empty the audio: resample_linear answers a
    // sample_rate of 0 with no samples.
    if (samples.empty()) return std::unexpected(std::string("重采样后音频数据为空"));
    auto fbank = front.fbank.compute(samples);
    if (!fbank) return std::unexpected(fbank.error());
    return front.features.process(std::move(*fbank));
}

std::expected<ParaformerScores, std::string> run_paraformer(LockedSession & model, const Array2f & speech,
                                                            const Array2f * bias, const char * convert_text) {
    // The model runs on the caller's thread (a blocking-pool thread): handing it to another pool
    // thread and waiting would let concurrent transcriptions fill the pool with waiters.
    try {
        // An exception thrown inside also releases the session lock while unwinding, so the next
        // caller is not blocked by a failed run.
        return run_locked(model, speech, bias, convert_text);
    } catch (const std::exception & e) {
        return std::unexpected(std::string("推理任务失败: ") + e.what());
    }
}

// Negative dimensions and a negative token count are clamped to 0 before the cast, since -1 as
// size_t would become an enormous length.
std::string decode_paraformer(const TokenDecoder & decoder, const ParaformerScores & scores) {
    const auto & shape = scores.logits.shape();
    const LogitsView view{scores.logits.f32(), static_cast<std::size_t>(std::max<std::int64_t>(shape[0], 0)),
                          static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0)),
                          static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0))};
    const auto text = decoder.decode(view, static_cast<std::size_t>(std::max<std::int64_t>(scores.token_num, 0)));
    return std::string(text::trim(text));
}

}  // namespace quorvel::transcribe

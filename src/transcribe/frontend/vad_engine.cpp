/*
 * Finds the speech in a recording by running a neural model over chunks of features and feeding
 * its per-frame scores, together with the frame's loudness, to a classifier and a segment state
 * machine. Building reads the configuration, the normalisation file and the model from one
 * directory, and a shared instance can be kept for the process. During detection the caches,
 * classifier, state machine and frame offset are local to the call and carry over from chunk to
 * chunk, so chunks must run in order. The session is shared between calls and is used under a
 * lock.
 */
#include "transcribe/frontend/vad_engine.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"
#include "fsutil/file_io.h"
#include "text/utf8.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger & vad_engine_log() {
    static const logging::Logger l{"quorvel_lib::transcribe::vad_engine"};
    return l;
}

void trace(std::string message) { vad_engine_log().write(logging::Level::Trace, message); }

using Fail = std::unexpected<std::string>;

const std::array<std::string, 4> kInCaches = {"in_cache0", "in_cache1", "in_cache2", "in_cache3"};
const std::array<std::string, 4> kOutCaches = {"out_cache0", "out_cache1", "out_cache2", "out_cache3"};
// The order matters: run_inference_with_cache takes result 0 as the logits and result k + 1 as
// cache k.
const std::vector<std::string> kOutputs = {"logits", "out_cache0", "out_cache1", "out_cache2", "out_cache3"};

std::string shape_text(const std::vector<std::int64_t> & shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Maps a failed stage to its message. An input is recognised by its name, so "in_cache2" is
// reported as cache2; an input with another name falls through to the general inference message.
std::string inference_error(const onnx::Error & e) {
    using onnx::Stage;
    if (e.stage == Stage::CreateInput) {
        if (e.name == "speech") return "创建 feats tensor 失败: " + e.message;
        for (std::size_t k = 0; k < kInCaches.size(); ++k)
            if (e.name == kInCaches[k]) return fmt::format("创建 cache{} 失败: {}", k, e.message);
    }
    if (e.stage == Stage::ReadOutput) return fmt::format("提取 {} 失败: {}", e.name, e.message);
    return "VAD ONNX 推理失败: " + e.message;
}

}  // namespace

// Leaves the gate parameters, sample rate and job hook at their defaults; create_in_dir fills them
// in before handing the engine out.
VadEngine::VadEngine(FbankExtractor fbank, FeatureProcessor features, onnx::Session session)
    : fbank_(std::move(fbank)), feature_processor_(std::move(features)), session_(std::move(session)) {}

// Width of one feature row, lfr_m frames of n_mels values side by side: 80 bands with lfr_m 5
// would give 400.
std::size_t VadEngine::feature_dim() const { return fbank_.n_mels() * feature_processor_.lfr_m(); }

// An empty find_model_dir is treated like a model that was not found, so it ends in an error and
// is not called.
std::expected<std::unique_ptr<VadEngine>, std::string> VadEngine::create(const VadEnvironment & env) {
    vad_engine_log().info("==================== 初始化 VAD 引擎 ====================");
    auto dir = env.find_model_dir ? env.find_model_dir() : std::nullopt;
    if (!dir) return Fail(std::string("模型文件未就绪: ") + kVadModelDirName);
    vad_engine_log().info("VAD 模型目录: {}", text::quoted(dir->string()));
    return create_in_dir(*dir, env);
}

// Each step returns its own error text at once, and the engine is built only after the
// configuration, feature processor and session have all loaded.
std::expected<std::unique_ptr<VadEngine>, std::string> VadEngine::create_in_dir(const std::filesystem::path & dir,
                                                                             const VadEnvironment & env) {
    auto config = load_config(dir / "config.yaml");
    if (!config) return Fail(config.error());
    const auto & fc = config->frontend_conf;

    auto fbank = FbankExtractor::with_dither(static_cast<float>(fc.fs), fc.n_mels, fc.dither);
    auto processor = FeatureProcessor::create(dir / "am.mvn", fc.lfr_m, fc.lfr_n);
    if (!processor) return Fail(processor.error());

    const auto model_path = dir / "model_quant.onnx";
    // The error_code overload does not throw; a path that cannot be examined is reported as a
    // missing model.
    std::error_code ec;
    if (!std::filesystem::exists(model_path, ec)) return Fail("VAD 模型文件不存在: " + text::quoted(model_path.string()));
    vad_engine_log().info("加载 VAD ONNX 模型: {}", text::quoted(model_path.string()));
    auto session = onnx::load_session(model_path, {.intra_op_threads = 2},
                                      {"读取 VAD 模型文件失败: ", "创建 Session Builder 失败: ", "设置线程数失败: ",
                                       "加载 VAD ONNX 模型失败: ", true});
    if (!session) return Fail(session.error());

    // The constructor is private, so std::make_unique could not call it.
    std::unique_ptr<VadEngine> engine(new VadEngine(std::move(fbank), std::move(*processor), std::move(*session)));
    const auto & mc = config->model_conf;
    engine->sample_rate_ = fc.fs;
    // A value absent from the configuration falls back to silence class 0, threshold 0.6 and ratio
    // 1.0.
    engine->gate_.sil_pdf_ids = mc.sil_pdf_ids.value_or(std::vector<std::size_t>{0});
    engine->gate_.speech_noise_thres = mc.speech_noise_thres.value_or(0.6f);
    engine->gate_.speech_2_noise_ratio = mc.speech_2_noise_ratio.value_or(1.0f);
    // The engine keeps its own copy of the hook, since it may outlive env.
    engine->begin_native_job_ = env.begin_native_job;

    // The timing is not read from the configuration; the values logged here are the defaults of
    // VadTiming.
    const auto & t = engine->timing_;
    vad_engine_log().info("VAD 配置参数 (FunASR 模式):");
    vad_engine_log().info("  - sil_pdf_ids: [{}]", fmt::join(engine->gate_.sil_pdf_ids, ", "));
    vad_engine_log().info("  - speech_noise_thres: {}", engine->gate_.speech_noise_thres);
    vad_engine_log().info("  - window_size: {}ms", t.window_size_ms);
    vad_engine_log().info("  - sil_to_speech: {}ms, speech_to_sil: {}ms", t.sil_to_speech_ms, t.speech_to_sil_ms);
    vad_engine_log().info("✅ VAD 引擎初始化成功");
    return engine;
}

// The env of the first successful call shapes the instance; once it exists, the env of later calls
// is ignored.
std::expected<std::shared_ptr<const VadEngine>, std::string> VadEngine::get_instance(const VadEnvironment & env) {
    static std::mutex lock;
    static std::shared_ptr<const VadEngine> instance;
    // Held across creation on purpose: later callers wait for the one in progress.
    std::lock_guard guard(lock);
    if (instance) return instance;
    auto created = create(env);
    if (!created) return Fail(created.error());
    instance = std::shared_ptr<const VadEngine>(std::move(*created));
    return instance;
}

// Fresh caches mark the start of a recording. Each detection needs its own set, or the state of
// one signal would leak into another.
VadCaches VadEngine::init_caches() {
    VadCaches caches;
    for (auto & c : caches) c = onnx::Tensor::zeros(onnx::ElementType::Float32, {1, 128, 19, 1});
    return caches;
}

// Frames overlap when the shift is below the frame length. At 16 kHz with a 10 ms shift, 16000
// samples give 1 + (16000 - 400) / 160 = 98 frames. A first at or past the last frame gives an
// empty result, as do samples shorter than one frame.
std::vector<float> VadEngine::frame_decibels(std::span<const float> samples, std::size_t first, std::size_t count) const {
    std::vector<float> levels;
    const std::size_t shift = sample_rate_ * timing_.frame_ms / 1000;
    const std::size_t len = decibel_frame_length_;
    if (samples.size() < len || shift == 0) return levels;
    const std::size_t frames = 1 + (samples.size() - len) / shift;
    const std::size_t end = std::min(frames, first + count);
    for (std::size_t k = first; k < end; ++k) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < len; ++i) {
            const float s = samples[k * shift + i];
            sum += s * s;
        }
        // RMS level in decibels. The small addend keeps log10 away from zero: pure silence gives
        // -200 dB, a constant amplitude of 1 about 0 dB.
        levels.push_back(20.0f * std::log10(std::sqrt(sum / static_cast<float>(len)) + 1e-10f));
    }
    return levels;
}

// Runs one chunk and checks the type and rank of the results before returning them, because
// detect_segments indexes three logits dimensions and reads the scores as floats. The given caches
// are left unchanged; the new ones come back in the output.
std::expected<VadInferenceOutput, std::string> VadEngine::run_inference_with_cache(std::span<const float> features,
                                                                                   std::size_t frames,
                                                                                   const VadCaches & caches) const {
    // The row width is derived from the data; the test avoids dividing by zero when there are no
    // rows.
    const auto dim = static_cast<std::int64_t>(frames == 0 ? 0 : features.size() / frames);
    std::vector<onnx::Input> inputs;
    inputs.push_back({"speech", onnx::TensorRef(features, {1, static_cast<std::int64_t>(frames), dim})});
    for (std::size_t k = 0; k < caches.size(); ++k) inputs.push_back({kInCaches[k], onnx::TensorRef(caches[k])});

    std::expected<std::vector<onnx::Tensor>, onnx::Error> result;
    {
        // Held for the run alone, so checking the results does not delay other threads.
        std::lock_guard guard(session_lock_);
        result = session_.run(inputs, kOutputs);
    }
    if (!result) return Fail(inference_error(result.error()));
    auto & outs = *result;

    VadInferenceOutput out;
    out.logits = std::move(outs[0]);
    if (out.logits.type() != onnx::ElementType::Float32)
        return Fail(fmt::format("提取 logits 失败: 元素类型为 {}，需要 f32", onnx::to_string(out.logits.type())));
    if (out.logits.shape().size() != 3) return Fail("logits 维度错误: " + shape_text(out.logits.shape()));
    for (std::size_t k = 0; k < kOutCaches.size(); ++k) {
        auto & c = outs[k + 1];
        if (c.type() != onnx::ElementType::Float32)
            return Fail(fmt::format("提取 {} 失败: 元素类型为 {}，需要 f32", kOutCaches[k], onnx::to_string(c.type())));
        if (c.shape().size() != 4) return Fail(fmt::format("{} 维度错误: {}", kOutCaches[k], shape_text(c.shape())));
        out.caches[k] = std::move(c);
    }
    return out;
}

// Each chunk passes through filter bank, feature rows, inference and decibel levels, then its
// frames go one by one to the classifier and the state machine. Any failure ends the detection
// with an error; segments found up to then are not returned.
std::expected<std::vector<VadSegment>, std::string> VadEngine::detect_segments(std::span<const float> samples) const {
    const std::size_t n = samples.size();
    if (n == 0) return std::vector<VadSegment>{};
    vad_engine_log().info("==================== VAD 检测开始 ====================\n样本数: {}, 时长: {}s", n,
               static_cast<float>(n) / static_cast<float>(sample_rate_));

    // Filter bank, LFR and CMVN a chunk at a time: only the DC offset needs the whole signal first.
    vad_engine_log().debug("[1/5] 提取 Fbank 特征...");
    const std::size_t fbank_frames = fbank_.frame_count(n);
    // Taken once over the whole signal so that every chunk is computed with the same offset; a
    // per-chunk offset would make the features depend on where the cuts fall.
    const float offset = fbank_.dc_offset(samples);
    vad_engine_log().debug("[2/5] LFR 降采样和 CMVN 归一化...");
    const std::size_t total = feature_processor_.row_count(fbank_frames);
    trace(fmt::format("  处理后特征帧数: {}", total));

    // Rounds up: 12001 rows give 3 chunks. At least one chunk runs even without rows, so input too
    // short for features reaches the error returns in the loop and does not pass as a recording
    // without speech.
    const std::size_t chunks = std::max<std::size_t>(1, (total + kVadChunkFrames - 1) / kVadChunkFrames);
    vad_engine_log().debug("[3/5] 分块 ONNX 推理: {} 帧分为 {} 块 (每块最多 {} 帧)", total, chunks, kVadChunkFrames);
    auto caches = init_caches();
    VadPostProcessor post(timing_);
    VadFrameClassifier classifier(gate_);
    struct {
        float lo = 0.0f, hi = 0.0f, sum = 0.0f;
        std::size_t count = 0;
    } levels;
    std::size_t offset_frames = 0;
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t first = i * kVadChunkFrames;
        const std::size_t end = std::min(first + kVadChunkFrames, total);
        const bool last_chunk = end == total;
        // Turns the row range into the filter bank frames it needs. process_rows also gets
        // frames_begin and the full frame count, since the array it receives holds just this part
        // of the signal.
        const auto [frames_begin, frames_end] = feature_processor_.frames_for_rows(fbank_frames, first, end - first);
        auto fbank = fbank_.compute_frames(samples, frames_begin, frames_end - frames_begin, offset);
        if (!fbank) return Fail(fbank.error());
        const Array2f features = feature_processor_.process_rows(*fbank, frames_begin, fbank_frames, first, end - first);
        trace(fmt::format("  块 {}/{}: 帧 {} - {} ({} 帧), is_final={}", i + 1, chunks, first, end, end - first,
                          last_chunk));
        std::expected<VadInferenceOutput, std::string> out;
        {
            // The handle lives to the end of this block, so the job is counted during inference
            // and the wait for the session lock, but not during feature extraction or
            // classification.
            const auto lease = begin_native_job_ ? begin_native_job_() : nullptr;
            out = run_inference_with_cache(features.data, end - first, caches);
        }
        if (!out) return Fail(out.error());
        // Must happen before the next chunk, which continues from the state this one left.
        caches = std::move(out->caches);

        const auto & shape = out->logits.shape();
        // A dimension that is zero or negative gives no frames, so the loops below do nothing and
        // the cast cannot produce a huge count.
        const auto out_frames = shape[0] > 0 && shape[1] > 0 ? static_cast<std::size_t>(shape[1]) : 0;
        const auto classes = shape[2] > 0 ? static_cast<std::size_t>(shape[2]) : 0;
        // An id outside the model's classes would read past the frame's scores.
        for (auto id : gate_.sil_pdf_ids)
            if (id >= classes && out_frames > 0)
                return Fail(fmt::format("VAD 配置错误: sil_pdf_ids 中的 {} 超出模型类别数 {}", id, classes));
        const auto scores = out->logits.f32();
        // Levels are looked up by the model's running output frame number, which keeps loudness
        // and scores on the same frame across chunks.
        const auto decibels = frame_decibels(samples, offset_frames, out_frames);
        for (float l : decibels) {
            // The first level seeds both extremes; starting from 0 would leave the maximum at 0 dB
            // when all levels are negative.
            levels.lo = levels.count == 0 ? l : std::min(levels.lo, l);
            levels.hi = levels.count == 0 ? l : std::max(levels.hi, l);
            levels.sum += l;
            ++levels.count;
        }
        for (std::size_t j = 0; j < out_frames; ++j) {
            const std::size_t t = offset_frames + j;
            // The samples may end before the model's frames do; a frame without a level is then
            // given -100 dB.
            const float level = j < decibels.size() ? decibels[j] : -100.0f;
            const bool silence = classifier.is_silence(level, scores.subspan(j * classes, classes));
            // The final flag is set on the last frame of the last chunk alone, so a chunk boundary
            // does not end a segment.
            post.detect_one_frame(silence, t, last_chunk && j + 1 == out_frames);
        }
        offset_frames += out_frames;
    }
    if (levels.count > 0)
        vad_engine_log().info("  分贝统计: min={}dB, max={}dB, avg={}dB, thres={}dB", levels.lo, levels.hi,
                              levels.sum / static_cast<float>(levels.count), gate_.decibel_thres);

    vad_engine_log().debug("[4/5] 完成 VAD 状态机处理...");
    // Closes a segment that is still open after the last frame, which would otherwise be missing
    // from the result.
    if (post.state() == VadPostProcessor::State::InSpeech && post.start_frame() >= 0) post.on_voice_end(total);
    trace(fmt::format("  FunASR状态机: 噪声基准={}dB, 低分贝帧数={}/{}", classifier.noise_level(),
                      classifier.low_level_frames(), total));
    const float percent =
        total == 0 ? 0.0f : static_cast<float>(classifier.speech_frames()) / static_cast<float>(total) * 100.0f;
    trace(fmt::format("  语音帧数: {}/{} ({}%)", classifier.speech_frames(), total, percent));

    const auto & segments = post.segments();
    vad_engine_log().info("[5/5] ✅ VAD 检测完成: 检测到 {} 个语音段", segments.size());
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto & s = segments[k];
        vad_engine_log().debug("  段 {}: {}s - {}s ({}s)", k + 1, static_cast<double>(s.start_ms) / 1000.0,
                    static_cast<double>(s.end_ms) / 1000.0, static_cast<double>(s.end_ms - s.start_ms) / 1000.0);
    }
    // Copied on return, as the list belongs to the local state machine.
    return segments;
}

}  // namespace quorvel::transcribe

/*
 * Recognises speech with a Paraformer model that takes a hotword embedding as an extra input. Two
 * paths meet in one stored bias: apply_hotwords encodes the word list on its own thread and swaps
 * the result in, while transcribe copies the current bias, computes features, runs the model and
 * decodes. The bias lock covers just the swap and the copy, so neither path waits for the other's
 * inference. A failed update returns before the swap and leaves the previous bias in use.
 */
#include "transcribe/recognizers/paraformer_contextual.h"

#include <exception>
#include <filesystem>
#include <future>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "logging/log.h"
#include "text/utf8.h"
#include "transcribe/postprocess/hotword_processor.h"

namespace quorvel::transcribe {

// Shared by the engine and its running hotword tasks through a shared_ptr. The processor is used
// outside both locks, so overlapping tasks may be inside process() at the same time.
struct ParaformerContextualEngine::Hotwords {
    Hotwords(HotwordProcessor p, onnx::Session eb) : processor(std::move(p)), encoder(std::move(eb)) {}

    HotwordProcessor processor;
    LockedSession encoder;
    runtime::AsyncMutex bias_lock;
    // This one-row default serves until an update succeeds, and an empty word list brings it back.
    Array2f bias{1, kDefaultBiasWidth};  // guarded by bias_lock
};

namespace {

const logging::Logger log{"quorvel_lib::transcribe::paraformer_contextual"};

void trace(const std::string & message) { log.write(logging::Level::Trace, message); }

std::string quoted_names(const std::vector<std::string> & names) {
    std::vector<std::string> q;
    for (const auto & n : names) q.push_back(text::quoted(n));
    return fmt::format("[{}]", fmt::join(q, ", "));
}

// Picks the quantised file when present; `what` names the model in the records.
std::filesystem::path choose(const std::filesystem::path & dir, const char * quant, const char * standard,
                             const char * quant_text, const char * standard_text) {
    // Only presence is tested. The standard path is returned unchecked, so create() must test that
    // the file exists.
    if (std::filesystem::exists(dir / quant)) {
        log.info("{}", quant_text);
        return dir / quant;
    }
    log.info("{}", standard_text);
    return dir / standard;
}

constexpr const char * kJobFailed = "热词编码任务失败: ";

// The encoder job: one run under the encoder's lock, then the rows at each entry's last token.
std::expected<Array2f, std::string> encode(LockedSession & eb, const HotwordTensors & t) {
    // Held until return, so the run and the reading of its output belong to one job at a time.
    const auto guard = eb.lock.lock();
    const auto & names = eb.session.input_names();
    trace("model_eb 所有输入名称: " + quoted_names(names));
    // Both checks must come before the [0] accesses below, which are undefined on an empty vector.
    if (names.empty()) return std::unexpected(std::string(kJobFailed) + "热词编码器没有声明输入");
    if (eb.session.output_names().empty()) return std::unexpected(std::string(kJobFailed) + "热词编码器没有输出");

    const auto rows = static_cast<std::int64_t>(t.rows);
    std::vector<onnx::Input> inputs{
        {names[0], onnx::TensorRef(std::span<const std::int32_t>(t.ids),
                                   {rows, static_cast<std::int64_t>(HotwordProcessor::kMaxLen)})}};
    // Inputs are matched by position, not by name: ids go to the first, lengths to the second.
    // With a single input the lengths still select the rows below.
    if (names.size() >= 2) {
        trace(fmt::format("使用双输入模式: {} 和 {}", names[0], names[1]));
        inputs.push_back({names[1], onnx::TensorRef(std::span<const std::int32_t>(t.lengths), {rows})});
    } else {
        trace("使用单输入模式: " + names[0]);
    }
    const std::vector<std::string> first_output{eb.session.output_names()[0]};
    auto out = eb.session.run(inputs, first_output);
    if (!out) {
        const auto & e = out.error();
        if (e.stage == onnx::Stage::CreateInput)
            return std::unexpected((e.name == names[0] ? "创建热词 tensor 失败: " : "创建长度 tensor 失败: ") + e.message);
        if (e.stage == onnx::Stage::ReadOutput) return std::unexpected("提取 embedding 失败: " + e.message);
        return std::unexpected("热词编码推理失败: " + e.message);
    }
    const auto & emb = (*out)[0];
    // The type is checked before f32() reads the data, and the rank before shape[0] to shape[2]
    // are read.
    if (emb.type() != onnx::ElementType::Float32)
        return std::unexpected(std::string("提取 embedding 失败: 元素类型为 ") + onnx::to_string(emb.type()));
    const auto & shape = emb.shape();
    if (shape.size() != 3) return std::unexpected("embedding 维度错误: " + shape_text(shape));
    trace(fmt::format("热词编码器输出: max_len={}, num_hotwords={}, embed_dim={}", shape[0], shape[1], shape[2]));
    auto result = bias_rows(emb.f32(), shape[0], shape[1], shape[2], t.lengths);
    if (!result) return std::unexpected(kJobFailed + result.error());
    return result;
}

// Builds the next bias completely before touching the stored one, so an error return leaves the
// old bias in place. When calls overlap, the last to store wins.
std::expected<void, std::string> apply(ParaformerContextualEngine::Hotwords & hw, const std::vector<std::string> & words) {
    log.debug("开始应用 {} 个生效热词", words.size());
    Array2f next;
    if (words.empty()) {
        log.debug("无热词，使用默认 embedding");
        next = Array2f(1, kDefaultBiasWidth);
    } else {
        const auto tensors = hw.processor.process(words);
        trace(fmt::format("热词编码: {} 个热词，矩阵形状 ({}, {})", tensors.rows, tensors.rows, HotwordProcessor::kMaxLen));
        // Standard exceptions from the run become an error value here; those from process() above
        // are left to the catch in apply_hotwords.
        std::expected<Array2f, std::string> encoded = [&]() -> std::expected<Array2f, std::string> {
            try {
                return encode(hw.encoder, tensors);
            } catch (const std::exception & e) {
                return std::unexpected(std::string(kJobFailed) + e.what());
            }
        }();
        if (!encoded) return std::unexpected(encoded.error());
        next = std::move(*encoded);
    }
    {
        const auto guard = hw.bias_lock.lock();
        hw.bias = std::move(next);
    }
    log.debug("✅ 热词应用完成");
    return {};
}

}  // namespace

// Picks one embedding per hotword from the encoder's flat output, laid out by position, then
// hotword, then embedding value. Row h comes from position lengths[h], used as a zero-based index
// as it stands. Surplus entries in lengths are ignored.
std::expected<Array2f, std::string> bias_rows(std::span<const float> output, std::int64_t max_len,
                                              std::int64_t num_hotwords, std::int64_t embed_dim,
                                              std::span<const std::int32_t> lengths) {
    (void)max_len;  // the bounds check below is against the data, whatever the stated length
    // Must come first: cast to size_t below, a negative size would turn into a huge one.
    if (num_hotwords < 0 || embed_dim < 0) return std::unexpected(std::string("编码器输出形状无效"));
    if (static_cast<std::size_t>(num_hotwords) > lengths.size())
        return std::unexpected(fmt::format("编码器输出 {} 个热词，多于给出的 {} 行", num_hotwords, lengths.size()));
    Array2f result(static_cast<std::size_t>(num_hotwords), static_cast<std::size_t>(embed_dim));
    const auto total = static_cast<std::int64_t>(output.size());
    for (std::int64_t h = 0; h < num_hotwords; ++h) {
        const std::int64_t len = lengths[static_cast<std::size_t>(h)];
        // With num_hotwords 3, embed_dim 4, h 1 and len 2 this gives (2 * 3 + 1) * 4 = 28, so the
        // row takes elements 28 to 31.
        const std::int64_t start = (len * num_hotwords + h) * embed_dim;
        trace(fmt::format("热词 {} embedding: length={}, start_pos={}, data_len={}", h, len, start, total));
        auto row = result.row(static_cast<std::size_t>(h));
        // Each element is checked on its own. In the example above with total 30, elements 28 and
        // 29 are copied and the other two stay as the Array2f constructor left them.
        for (std::int64_t j = 0; j < embed_dim; ++j)
            if (start + j >= 0 && start + j < total) row[static_cast<std::size_t>(j)] = output[static_cast<std::size_t>(start + j)];
        if (embed_dim >= 5) trace(fmt::format("热词 {} embedding 前5个值: [{}]", h, fmt::join(row.first(5), ", ")));
    }
    return result;
}

// Loads the parts in a fixed order and returns the text of the first failure; the engine is built
// only once both sessions exist.
std::expected<std::shared_ptr<ParaformerContextualEngine>, std::string> ParaformerContextualEngine::create(
    const ModelDirLookup & lookup) {
    log.info("初始化 Paraformer Contextual 热词引擎，模型: {}", kParaformerContextualDir);
    const auto dir = lookup(kParaformerContextualDir);
    if (!dir) return std::unexpected(std::string(kModelNotReadyPrefix) + kParaformerContextualDir);
    log.info("模型目录: {}", quoted_path(*dir));

    auto front = load_paraformer_front(*dir);
    if (!front) return std::unexpected(front.error());
    auto processor = HotwordProcessor::create(*dir);
    if (!processor) return std::unexpected(processor.error());

    const auto main_file = choose(*dir, "model_quant.onnx", "model.onnx", "使用量化版主模型", "使用标准版主模型");
    if (!std::filesystem::exists(main_file)) return std::unexpected("主模型文件不存在: " + quoted_path(main_file));
    log.info("加载主模型: {}", quoted_path(main_file));
    auto session = onnx::load_session(
        main_file, {.intra_op_threads = 2},
        {"读取主模型失败: ", "创建 backbone Session 失败: ", "设置线程数失败: ", "加载 backbone 模型失败: "});
    if (!session) return std::unexpected(session.error());

    const auto eb_file =
        choose(*dir, "model_eb_quant.onnx", "model_eb.onnx", "使用量化版热词编码器", "使用标准版热词编码器");
    if (!std::filesystem::exists(eb_file)) return std::unexpected("热词编码器文件不存在: " + quoted_path(eb_file));
    log.info("加载热词编码器: {}", quoted_path(eb_file));
    auto eb = onnx::load_session(eb_file, {.intra_op_threads = 1},
                                 {"读取热词编码器失败: ", "创建 eb Session 失败: ", "设置线程数失败: ", "加载热词编码器失败: "});
    if (!eb) return std::unexpected(eb.error());
    log.info("热词编码器输入名称: {}", quoted_names(eb->input_names()));
    log.info("热词编码器输出名称: {}", quoted_names(eb->output_names()));
    log.info("✅ Paraformer Contextual 热词引擎初始化成功");

    return std::shared_ptr<ParaformerContextualEngine>(new ParaformerContextualEngine(
        std::move(*front), std::make_shared<LockedSession>(std::move(*session)),
        std::make_shared<Hotwords>(std::move(*processor), std::move(*eb))));
}

ParaformerContextualEngine::ParaformerContextualEngine(ParaformerFront front, std::shared_ptr<LockedSession> session,
                                                       std::shared_ptr<Hotwords> hotwords)
    : front_(std::move(front)), session_(std::move(session)), hotwords_(std::move(hotwords)) {}

// The copy is made before the guard is released, so callers can use it without the lock.
Array2f ParaformerContextualEngine::bias_embedding() const {
    const auto guard = hotwords_->bias_lock.lock();
    return hotwords_->bias;
}

EngineText ParaformerContextualEngine::transcribe(std::vector<float> samples, std::uint32_t sample_rate, const StopCheck &) {
    // An empty clip ends here, before the bias is copied or features are computed.
    if (samples.empty()) return std::unexpected(std::string("音频数据为空"));
    // Copied out so that the lock is never held during inference and a swap never tears it.
    const Array2f bias = bias_embedding();
    trace(fmt::format("使用缓存的 bias_embed, shape: ({}, {})", bias.rows, bias.cols));
    auto speech = paraformer_features(front_, std::move(samples), sample_rate);
    if (!speech) return std::unexpected(speech.error());
    // The pointer is to the local copy, so it stays valid for the whole run even if the stored
    // bias is swapped meanwhile.
    auto scores = run_paraformer(*session_, *speech, &bias, "转换 logits 失败: ");
    if (!scores) return std::unexpected(scores.error());
    return decode_paraformer(front_.decoder, *scores);
}

HotwordsFuture ParaformerContextualEngine::apply_hotwords(std::vector<std::string> hotwords) {
    // The task owns what it needs, so it may outlive a dropped engine reference.
    try {
        // launch::async forces a separate thread; the default policy could defer the work until
        // someone waits on the future.
        return std::async(std::launch::async, [hw = hotwords_, words = std::move(hotwords)] {
            try {
                return apply(*hw, words);
            } catch (const std::exception & e) {
                return std::expected<void, std::string>(std::unexpect, std::string(kJobFailed) + e.what());
            }
        });
    } catch (const std::exception & e) {
        // std::async throws when no thread can be started; a ready future carries that error, so
        // callers see it like a failed job.
        return ready_hotwords_future(std::unexpected(std::string(kJobFailed) + e.what()));
    }
}

}  // namespace quorvel::transcribe

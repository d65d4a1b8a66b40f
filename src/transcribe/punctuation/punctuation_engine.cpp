/*
 * Restores punctuation in recognised text with an ONNX model that scores mark classes for each
 * word. The text is split into words, cut into batches and mapped to vocabulary ids; each batch is
 * classified behind the words carried over from the one before. Words up to a sentence boundary
 * are output, and the rest wait for more context. Finally, words and marks are merged by index and
 * the text gets a closing mark. A holder creates the engine on first use and shares it until
 * release.
 */
#include "transcribe/punctuation/punctuation_engine.h"

#include <limits>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "fsutil/file_io.h"
#include "logging/log.h"
#include "onnx/session.h"
#include "text/utf8.h"
#include "transcribe/frontend/config_loader.h"
#include "transcribe/postprocess/hotword_processor.h"
#include "transcribe/postprocess/segment_join.h"

namespace quorvel::transcribe {
namespace fs = std::filesystem;
namespace {

const logging::Logger log{"quorvel_lib::transcribe::punctuation_engine"};

// A class id that has no label: the word is written without a mark.
constexpr std::uint64_t kNoMark = std::numeric_limits<std::uint64_t>::max();

void trace(const std::string & message) { log.write(logging::Level::Trace, message); }

// Tells whether a character may stand beside a restored space. ASCII punctuation and digits
// qualify as well as letters.
bool ascii_or_spaced(char32_t c) { return c < 0x80 || is_space_delimited_character(c); }

char32_t first_char(std::string_view s) {
    std::size_t i = 0;
    return s.empty() ? 0 : text::next_code_point(s, i);
}

char32_t last_char(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t end = s.size();
    return text::prev_code_point(s, end);
}

std::string describe(const onnx::Error & e) { return e.name.empty() ? e.message : e.name + ": " + e.message; }

}  // namespace

PunctuationEngine::PunctuationEngine(std::unordered_map<std::string, std::int32_t> vocab, std::vector<std::string> punc_list)
    : vocab_(std::move(vocab)) {
    // A label's position in the configured list is the class id that the model outputs, so the
    // list's order matters.
    for (std::size_t i = 0; i < punc_list.size(); ++i) labels_[i] = punc_list[i];
    // The lambda keeps a raw `this` and is therefore tied to this very object; a copied or moved
    // engine would still call the old one.
    classifier_ = [this](const std::vector<std::int32_t> & ids) { return run_inference(ids); };
}

PunctuationEngine::~PunctuationEngine() = default;

std::expected<std::shared_ptr<PunctuationEngine>, std::string> PunctuationEngine::create(const PunctuationDeps & deps) {
    log.info("==================== 初始化标点符号引擎 ====================");
    // An unset finder is treated like one that finds no directory.
    auto dir = deps.find_model_dir ? deps.find_model_dir() : std::nullopt;
    if (!dir) return std::unexpected(std::string("模型文件未就绪: ") + kPunctuationModelDir);
    log.info("模型目录: {}", text::quoted(dir->string()));

    auto tokens = fsutil::read_utf8_file(*dir / "tokens.json");
    if (!tokens) return std::unexpected("读取 tokens.json 失败: " + tokens.error().description);
    auto vocab = parse_token_list(*tokens);
    if (!vocab) return std::unexpected("解析 tokens.json 失败: " + vocab.error());
    log.info("字符词表大小: {}", vocab->size());

    const auto config_path = *dir / "config.yaml";
    log.info("加载标点配置文件: {}", text::quoted(config_path.string()));
    auto config_text = fsutil::read_utf8_file(config_path);
    if (!config_text) return std::unexpected("读取 config.yaml 失败: " + config_text.error().description);
    auto config = parse_punc_config(*config_text);
    if (!config) return std::unexpected("解析 config.yaml 失败: " + config.error());
    trace(fmt::format("标点列表: {}", config->punc_list));

    auto engine = std::make_shared<PunctuationEngine>(std::move(*vocab), config->punc_list);
    log.info("标点类别数: {}", engine->labels_.size());

    fs::path model = *dir / "model_quant.onnx";
    std::error_code ec;
    // The quantised model is preferred when present. With the error_code overload a failed check
    // counts as "not there" instead of throwing, and the standard model is tried next.
    if (fs::exists(model, ec)) {
        log.info("使用量化版模型");
    } else {
        model = *dir / "model.onnx";
        log.info("使用标准版模型");
        if (!fs::exists(model, ec)) return std::unexpected("标点模型文件不存在: " + text::quoted(model.string()));
    }
    log.info("加载 ONNX 模型: {}", text::quoted(model.string()));
    auto session = onnx::load_session(
        model, {.intra_op_threads = 2},
        {"读取标点模型文件失败: ", "创建 Session Builder 失败: ", "设置线程数失败: ", "加载标点模型失败: ", true});
    if (!session) return std::unexpected(std::move(session.error()));
    engine->input_names_ = session->input_names();
    engine->output_names_ = session->output_names();
    // The inference binds the ids and the length to the first two inputs and reads the first output.
    if (engine->input_names_.size() < 2 || engine->output_names_.empty())
        return std::unexpected(fmt::format("加载标点模型失败: 模型需要至少两个输入和一个输出 (inputs={}, outputs={})",
                                           engine->input_names_.size(), engine->output_names_.size()));
    engine->session_ = std::make_shared<onnx::Session>(std::move(*session));
    engine->begin_native_job_ = deps.begin_native_job;
    log.info("模型输入名称: {}", engine->input_names_);
    log.info("模型输出名称: {}", engine->output_names_);
    log.info("✅ 标点引擎初始化成功");
    return engine;
}

// Null for an id without a label, kNoMark among them. The pointer refers into `labels_`, so it
// must not outlive the engine.
const std::string * PunctuationEngine::label(std::uint64_t id) const {
    auto it = labels_.find(id);
    return it == labels_.end() ? nullptr : &it->second;
}

// Searches by text because the class id of the full stop depends on the configured list; the
// fallback id applies when the list has none.
std::uint64_t PunctuationEngine::period_id() const {
    for (const auto & [id, l] : labels_)
        if (l == "。") return id;
    return kFallbackPeriodId;
}

// Keeps a run of ASCII characters as one word and makes each other code point a word of its own.
// "用USB 3.0" gives "用", "USB" and "3.0", and only "3.0" has `space_before` set, which lets the
// merge restore the space later.
std::vector<PuncWord> PunctuationEngine::split_words(std::string_view text) const {
    std::vector<PuncWord> words;
    std::size_t i = 0;
    while (i < text.size()) {
        // next white-space-separated piece
        std::size_t start = i;
        while (start < text.size()) {
            std::size_t k = start;
            // next_code_point advances `k`, and `start` follows only once the character proved to
            // be white space, so it stops on the first byte of the piece. The loop for `end` works
            // the same way with the test reversed.
            if (!text::is_white_space(text::next_code_point(text, k))) break;
            start = k;
        }
        std::size_t end = start;
        while (end < text.size()) {
            std::size_t k = end;
            if (text::is_white_space(text::next_code_point(text, k))) break;
            end = k;
        }
        i = end;
        // Happens only when white space ends the text; `i` is then at the end and the outer loop
        // stops.
        if (end == start) continue;
        bool space_before = !words.empty();
        std::string ascii;
        auto push = [&](std::string w) {
            words.push_back({std::move(w), space_before});
            space_before = false;  // only the first word of a piece carries it
        };
        const auto piece = text.substr(start, end - start);
        for (std::size_t k = 0; k < piece.size();) {
            const std::size_t char_start = k;
            const char32_t c = text::next_code_point(piece, k);
            if (c < 0x80) {
                ascii += static_cast<char>(c);
                continue;
            }
            // The pending ASCII run is pushed before the current character to keep the words in
            // text order.
            if (!ascii.empty()) push(std::exchange(ascii, {}));
            push(std::string(piece.substr(char_start, k - char_start)));
        }
        if (!ascii.empty()) push(std::move(ascii));
    }
    return words;
}

// Returns exactly one id per word, which lets add_punctuation cut words and ids at the same
// position. The lookup is exact, without case folding; an unlisted word gets the id of "<unk>",
// else of "unk", else 0.
std::vector<std::int32_t> PunctuationEngine::words_to_ids(const std::vector<PuncWord> & words) const {
    std::int32_t unk = 0;
    if (auto it = vocab_.find("<unk>"); it != vocab_.end())
        unk = it->second;
    else if (auto it2 = vocab_.find("unk"); it2 != vocab_.end())
        unk = it2->second;
    std::vector<std::int32_t> ids;
    ids.reserve(words.size());
    for (const auto & w : words) {
        auto it = vocab_.find(w.text);
        ids.push_back(it == vocab_.end() ? unk : it->second);
    }
    return ids;
}

// Five words with a batch of 2 give groups of 2, 2 and 1. `batch` must be above zero, or the loop
// would not advance.
std::vector<std::vector<PuncWord>> PunctuationEngine::split_words_to_batches(const std::vector<PuncWord> & words,
                                                                           std::size_t batch) {
    std::vector<std::vector<PuncWord>> out;
    for (std::size_t i = 0; i < words.size(); i += batch)
        out.emplace_back(words.begin() + static_cast<long>(i), words.begin() + static_cast<long>(std::min(words.size(), i + batch)));
    // Even without words there is one, empty, batch, so the caller always has a last batch to
    // process.
    if (out.empty()) out.emplace_back();
    return out;
}

// Returns the index of the word that ends the output part: the last full stop or question mark,
// or, if there is none and the words exceed `cache_limit`, the last comma. Without a result the
// caller carries all words on.
std::optional<std::size_t> PunctuationEngine::find_sentence_boundary(const std::vector<PuncWord> & words,
                                                                     const std::vector<std::uint64_t> & ids,
                                                                     std::size_t cache_limit) const {
    const std::size_t n = ids.size();
    if (n < 4) return std::nullopt;
    std::optional<std::size_t> comma;
    // With n = 6 the positions 4, 3 and 2 are tried. Leaving out the last word means a cut keeps
    // at least one word for the next batch, and stopping at 2 means it outputs at least three. The
    // check for n < 4 also keeps the unsigned subtraction from wrapping.
    for (std::size_t p = n - 2; p >= 2; --p) {
        const auto * l = label(ids[p]);
        if (!l) continue;
        if (*l == "。" || *l == "？") return p;
        // The scan runs backwards, so the first comma met is the last one in the text; `!comma`
        // keeps it from being replaced by an earlier one.
        if (*l == "，" && !comma) comma = p;
    }
    if (comma && words.size() > cache_limit) return comma;
    return std::nullopt;
}

std::string PunctuationEngine::merge_words_with_punc(const std::vector<PuncWord> & words,
                                                     const std::vector<std::uint64_t> & ids) const {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto & w = words[i];
        // The original space returns only if both neighbours qualify: "USB 3" keeps it, "用 USB"
        // loses it. The test looks at the previous word, not at the mark written after it, so a
        // space can also follow a mark.
        if (w.space_before && i > 0 && ascii_or_spaced(last_char(words[i - 1].text)) && ascii_or_spaced(first_char(w.text)))
            out += ' ';
        out += w.text;
        // `ids` may be shorter than `words`; the words beyond it get no mark. The labels "_" and
        // "<unk>" are not written either.
        if (i < ids.size())
            if (const auto * l = label(ids[i]); l && *l != "_" && *l != "<unk>") out += *l;
    }
    return out;
}

// Replaces a closing "，" or "、" with the period and leaves "。" or "？" alone. Any other ending, "！"
// included, gets the period appended. Empty text stays empty.
std::string PunctuationEngine::ensure_ending_period(std::string text, std::uint64_t period_id) const {
    if (text.empty()) return text;
    const auto * l = label(period_id);
    const std::string period = l ? *l : "。";
    auto ends = [&](std::string_view s) { return text.ends_with(s); };
    if (ends("，") || ends("、")) {
        // Both marks take three bytes in UTF-8, so the length of one serves for either.
        text.resize(text.size() - std::string_view("，").size());
        return text + period;
    }
    if (ends("。") || ends("？")) return text;
    return text + period;
}

// Runs the model on one sequence and picks the best class for each row of its output. The row
// count comes from the model, so the caller has to compare it with the number of words.
std::expected<std::vector<std::uint64_t>, std::string> PunctuationEngine::run_inference(const std::vector<std::int32_t> & ids) const {
    if (!session_) return std::unexpected(std::string("标点模型推理失败: 模型未加载"));
    const auto n = static_cast<std::int64_t>(ids.size());
    const std::int32_t len = static_cast<std::int32_t>(ids.size());
    // Declared before the lock, so the lease is released after it and covers the whole native run.
    // The mutex admits one run at a time.
    auto lease = begin_native_job_ ? begin_native_job_() : nullptr;
    std::lock_guard lock(*session_mu_);
    const onnx::Input inputs[] = {
        {input_names_[0], onnx::TensorRef(std::span<const std::int32_t>(ids), {1, n})},
        {input_names_[1], onnx::TensorRef(std::span<const std::int32_t>(&len, 1), {1})},
    };
    const std::string outputs[] = {output_names_[0]};
    auto result = session_->run(inputs, outputs);
    if (!result) {
        const auto & e = result.error();
        if (e.stage == onnx::Stage::CreateInput)
            return std::unexpected((e.name == input_names_[0] ? "创建 text tensor 失败: " : "创建 len tensor 失败: ") + e.message);
        if (e.stage == onnx::Stage::ReadOutput) return std::unexpected("提取 " + e.name + " 失败: " + e.message);
        return std::unexpected("标点模型推理失败: " + describe(e));
    }
    const auto & logits = result->front();
    const auto & shape = logits.shape();
    if (shape.size() != 3) return std::unexpected(fmt::format("punc_logits 维度错误: {}", shape));
    // A negative dimension is clamped to 0 before the conversion to unsigned, where it would
    // become huge. The size check below has to pass before rows are addressed by pointer.
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(shape[1], 0));
    const auto classes = static_cast<std::size_t>(std::max<std::int64_t>(shape[2], 0));
    const auto values = logits.f32();
    if (values.size() < rows * classes)
        return std::unexpected(fmt::format("转换 logits 失败: shape {} holds {} values", shape, values.size()));
    std::vector<std::uint64_t> out(rows, 0);
    // Scores {0.1, 0.7, 0.7} give class 2, because an equal score moves `best` on.
    for (std::size_t r = 0; r < rows; ++r) {
        const float * row = values.data() + r * classes;
        std::size_t best = 0;
        for (std::size_t c = 1; c < classes; ++c)
            if (!(row[best] > row[c])) best = c;  // ties and NaN go to the higher class
        out[r] = best;
    }
    return out;
}

// Carried words are classified again together with the next batch, so a word near the end of a
// batch gets its class with the following words in view. A classifier error abandons the whole
// text.
std::expected<std::string, std::string> PunctuationEngine::add_punctuation(std::string_view text) const {
    log.debug("==================== 添加标点符号 ====================");
    const auto words = split_words(text);
    const auto batches = split_words_to_batches(words, kBatchSize);
    trace(fmt::format("输入文本: {}", text));
    trace(fmt::format("总词数: {}", words.size()));
    trace(fmt::format("分批数: {}", batches.size()));
    const auto period = period_id();

    // Words and ids are parallel lists, both in the carry and in the output. Each branch below
    // changes them in pairs, since the cut and the merge match them by index.
    std::vector<PuncWord> carry_words;
    std::vector<std::int32_t> carry_ids;
    std::vector<PuncWord> out_words;
    std::vector<std::uint64_t> out_ids;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const bool last = b + 1 == batches.size();
        auto current_words = carry_words;
        current_words.insert(current_words.end(), batches[b].begin(), batches[b].end());
        auto current_ids = carry_ids;
        const auto batch_ids = words_to_ids(batches[b]);
        current_ids.insert(current_ids.end(), batch_ids.begin(), batch_ids.end());
        trace(fmt::format("[{}/{}] 处理词数: {} (含cache: {})", b + 1, batches.size(), batches[b].size(), current_words.size()));

        auto classes = classifier_(current_ids);
        if (!classes) return std::unexpected(classes.error());
        if (classes->size() != current_words.size()) {
            log.warn("标点数量({})与词数({})不一致，跳过此批次", classes->size(), current_words.size());
            // The words still belong in the text: keep them, unpunctuated, rather than drop them.
            out_words.insert(out_words.end(), current_words.begin(), current_words.end());
            // One id per word is added even here, so that the marks of later batches stay beside
            // their own words.
            out_ids.insert(out_ids.end(), current_words.size(), kNoMark);
            carry_words.clear();
            carry_ids.clear();
            continue;
        }
        if (last) {
            trace(fmt::format("最后一批，输出全部 {} 个词", current_words.size()));
            out_words.insert(out_words.end(), current_words.begin(), current_words.end());
            out_ids.insert(out_ids.end(), classes->begin(), classes->end());
            carry_words.clear();
            carry_ids.clear();
            break;
        }
        if (auto p = find_sentence_boundary(current_words, *classes, kCacheLimit)) {
            // The boundary word goes out with its mark, hence the + 1: with *p = 17 and 25 words,
            // 18 are output and 7 are carried.
            const auto cut = static_cast<long>(*p + 1);
            out_words.insert(out_words.end(), current_words.begin(), current_words.begin() + cut);
            out_ids.insert(out_ids.end(), classes->begin(), classes->begin() + cut);
            carry_words.assign(current_words.begin() + cut, current_words.end());
            carry_ids.assign(current_ids.begin() + cut, current_ids.end());
            trace(fmt::format("找到句子边界位置: {}, 输出 {} 个词，缓存 {} 个词", *p, cut, carry_words.size()));
        } else {
            trace(fmt::format("未找到句子边界，缓存全部 {} 个词到下一批", current_words.size()));
            // The carry grows by a batch in each round without a boundary. Once it exceeds
            // kCacheLimit, a comma suffices for a cut; the last batch outputs whatever is left.
            carry_words = std::move(current_words);
            carry_ids = std::move(current_ids);
        }
    }
    auto result = ensure_ending_period(merge_words_with_punc(out_words, out_ids), period);
    log.debug("✅ 标点添加完成: {}", result);
    return result;
}

std::expected<std::shared_ptr<PunctuationEngine>, std::string> PunctuationEngineHolder::get_instance() {
    std::lock_guard lock(mu_);  // concurrent first callers wait for this creation
    if (engine_) return engine_;
    auto created = PunctuationEngine::create(deps_);
    // A failed creation is not stored, so the next call tries again.
    if (!created) return std::unexpected(created.error());
    engine_ = *created;
    return engine_;
}

// The source refers to the holder, which must outlive it. The engine is created when the source is
// called, not here.
PunctuationSource punctuation_source(PunctuationEngineHolder & holder) {
    return [&holder] { return holder.get_instance(); };
}

// Callers that still hold the engine keep it alive; the holder only gives up its own share, and
// the next get_instance creates a new engine. The result tells whether there was one to release.
bool PunctuationEngineHolder::release() {
    std::shared_ptr<PunctuationEngine> engine;
    {
        std::lock_guard lock(mu_);
        // Moving from a shared_ptr leaves it null, which is what get_instance tests.
        engine = std::move(engine_);
    }
    return engine != nullptr;  // dropped here, outside the lock
}

std::expected<std::string, std::string> PunctuationEngineHolder::add_punctuation(std::string_view text) {
    // Blank text is returned unchanged before an engine would be loaded for it.
    if (text::trim(text).empty()) return std::string(text);
    auto engine = get_instance();
    if (!engine) return std::unexpected(engine.error());
    // The local shared_ptr keeps the engine alive for this call even if release() runs meanwhile.
    return (*engine)->add_punctuation(text);
}

}  // namespace quorvel::transcribe

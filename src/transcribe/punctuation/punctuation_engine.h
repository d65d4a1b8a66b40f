#pragma once
// Punctuation restoration with the CT-Transformer model: the text is cut into words, classified in
// batches of 20 (an unfinished sentence is carried into the next batch), each word gets the mark of
// its class, and the result ends in a full stop.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorvel::onnx { class Session; }

namespace quorvel::transcribe {

inline constexpr const char * kPunctuationModelDir = "punc_ct-transformer_zh-cn-common-vocab272727-onnx";

struct PuncWord {
    std::string text;
    bool space_before = false;

    bool operator==(const PuncWord &) const = default;
};

// Where the engine finds its model and how its inferences join the model-switch gate.
struct PunctuationDeps {
    // The complete model directory, or none when it is not downloaded.
    std::function<std::optional<std::filesystem::path>()> find_model_dir;
    // A native-job lease held for one inference (dropping the value releases it).
    std::function<std::shared_ptr<void>()> begin_native_job = [] { return std::shared_ptr<void>(); };
};

class PunctuationEngine {
public:
    static constexpr std::size_t kBatchSize = 20;
    static constexpr std::size_t kCacheLimit = 200;
    static constexpr std::uint64_t kFallbackPeriodId = 3;

    static std::expected<std::shared_ptr<PunctuationEngine>, std::string> create(const PunctuationDeps & deps);
    // For tests and tools: the tables without a model.
    PunctuationEngine(std::unordered_map<std::string, std::int32_t> vocab, std::vector<std::string> punc_list);
    ~PunctuationEngine();

    // Runs the model on the blocking thread of the caller (call it from the blocking pool).
    std::expected<std::string, std::string> add_punctuation(std::string_view text) const;
    std::expected<std::vector<std::uint64_t>, std::string> run_inference(const std::vector<std::int32_t> & ids) const;

    std::vector<PuncWord> split_words(std::string_view text) const;
    std::vector<std::int32_t> words_to_ids(const std::vector<PuncWord> & words) const;
    static std::vector<std::vector<PuncWord>> split_words_to_batches(const std::vector<PuncWord> & words, std::size_t batch);
    std::optional<std::size_t> find_sentence_boundary(const std::vector<PuncWord> & words,
                                                      const std::vector<std::uint64_t> & ids, std::size_t cache_limit) const;
    std::string merge_words_with_punc(const std::vector<PuncWord> & words, const std::vector<std::uint64_t> & ids) const;
    std::string ensure_ending_period(std::string text, std::uint64_t period_id) const;
    std::uint64_t period_id() const;

    // Replaces the classifier (tests drive the batching with a fake model).
    using Classifier = std::function<std::expected<std::vector<std::uint64_t>, std::string>(const std::vector<std::int32_t> &)>;
    void set_classifier(Classifier c) { classifier_ = std::move(c); }

private:
    const std::string * label(std::uint64_t id) const;

    std::unordered_map<std::string, std::int32_t> vocab_;
    std::unordered_map<std::uint64_t, std::string> labels_;
    std::vector<std::string> input_names_;
    std::vector<std::string> output_names_;
    std::shared_ptr<onnx::Session> session_;
    std::shared_ptr<std::mutex> session_mu_ = std::make_shared<std::mutex>();
    std::function<std::shared_ptr<void>()> begin_native_job_;
    Classifier classifier_;
};

// The process-wide engine, created on first use. A failed creation keeps nothing, so a model
// downloaded later is picked up by the next call; concurrent first calls wait for one creation.
class PunctuationEngineHolder {
public:
    explicit PunctuationEngineHolder(PunctuationDeps deps) : deps_(std::move(deps)) {}
    std::expected<std::shared_ptr<PunctuationEngine>, std::string> get_instance();
    // Lets go of the engine (its model goes once no caller holds it); the next get_instance loads it again.
    // Returns whether there was one.
    bool release();

    // Empty (after trimming) text comes back unchanged without creating the engine.
    std::expected<std::string, std::string> add_punctuation(std::string_view text);

private:
    PunctuationDeps deps_;
    std::mutex mu_;
    std::shared_ptr<PunctuationEngine> engine_;
};

// Where a transcription gets the engine: the holder's get_instance, or a test's own engine. It may load the
// model, so it is called on the blocking pool.
using PunctuationSource = std::function<std::expected<std::shared_ptr<PunctuationEngine>, std::string>()>;
// The holder's engine; `holder` must outlive the source.
PunctuationSource punctuation_source(PunctuationEngineHolder & holder);

}  // namespace quorvel::transcribe

#pragma once
// The seams between a recognised transcript and the user: the result step that may rewrite it, the
// output into the focused application after it, and the usage counters. The desktop, AI rewriting and
// account layers plug their implementations in; until then the plain ones below are used.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace quorvel::recording {

// Puts text into the focused application (typing or pasting). Its failure is the only one that
// fails a transcription.
class TextDelivery {
public:
    virtual ~TextDelivery() = default;
    virtual asio::awaitable<std::expected<void, std::string>> output_text_to_cursor(std::string text) = 0;
};

// Chooses the text to deliver, and only that: it never fails (a failed rewrite falls back to the
// transcript). `text` is the transcript before the punctuation mode, `final_text` after it.
class ResultProcessor {
public:
    virtual ~ResultProcessor() = default;
    virtual asio::awaitable<std::string> process_transcription_result(std::optional<std::string> template_id,
                                                                      std::string text, std::string final_text) = 0;
};

// `final_text` as it is: the path of a recording without a prompt template.
class PlainResultProcessor final : public ResultProcessor {
public:
    asio::awaitable<std::string> process_transcription_result(std::optional<std::string> template_id, std::string text,
                                                              std::string final_text) override;
};

// The output of every dictation, after its result step: converted to Traditional Chinese when
// `traditional` (the text as it is when the conversion fails), then delivered. Fails only with the
// delivery's error.
asio::awaitable<std::expected<void, std::string>> output_result(TextDelivery & delivery, std::string text,
                                                                bool traditional);

// Adds one delivered transcript to the usage statistics. Called on the blocking pool with the
// usage-statistics lock held; blocking file I/O is fine.
class UsageStats {
public:
    virtual ~UsageStats() = default;
    virtual std::expected<void, std::string> update_stats(std::uint32_t estimate, std::uint32_t chars,
                                                          std::uint32_t corrections) = 0;
};

// Counts nothing.
class NoUsageStats final : public UsageStats {
public:
    std::expected<void, std::string> update_stats(std::uint32_t, std::uint32_t, std::uint32_t) override { return {}; }
};

}  // namespace quorvel::recording

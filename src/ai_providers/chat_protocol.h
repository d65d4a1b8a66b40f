#pragma once
// The chat-completions protocol as the clients speak it: the request body (compact JSON, fixed key
// order, optional keys left out) and the two answer records.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::ai_providers {

struct ChatMessage {
    std::string role;
    std::string content;
};

// The request body of every client, whatever its name.
struct ZhipuChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<std::uint32_t> max_tokens;
    bool stream = false;
    std::optional<std::string> reasoning_effort;
    std::optional<bool> think;

    // {"model","messages","temperature"?,"max_tokens"?,"stream","reasoning_effort"?,"think"?}
    // without white space; temperatures in the shortest form of the 32-bit value (1.0, 0.7).
    std::string to_json() const;
};

struct Usage {
    std::uint32_t prompt_tokens = 0;
    std::uint32_t completion_tokens = 0;
    std::uint32_t total_tokens = 0;
};

struct ChatChoice {
    std::uint32_t index = 0;
    ChatMessage message;
    std::string finish_reason;
};

// Read by every client but DeepSeek's: "id", "choices" and in each choice "index", "message" (with
// text "role" and "content") and "finish_reason" are required; "usage" may be absent or null.
struct ZhipuChatResponse {
    std::string id;
    std::vector<ChatChoice> choices;
    std::optional<Usage> usage;
    static std::expected<ZhipuChatResponse, std::string> parse(std::string_view body);
};

struct DeepSeekMessage {
    std::string role;
    std::optional<std::string> content;
    std::optional<std::string> reasoning_content;
};

struct DeepSeekChatChoice {
    std::uint32_t index = 0;
    DeepSeekMessage message;
    std::optional<std::string> finish_reason;
};

// DeepSeek's answer: only "choices" (with "index" and "message", the message with "role") is
// required.
struct DeepSeekChatResponse {
    std::optional<std::string> id;
    std::vector<DeepSeekChatChoice> choices;
    std::optional<Usage> usage;
    static std::expected<DeepSeekChatResponse, std::string> parse(std::string_view body);
};

// "1.0", "0.7": the shortest text that reads back as the same 32-bit value, with a ".0" on whole
// numbers.
std::string float_text(float f);

}  // namespace quorvel::ai_providers

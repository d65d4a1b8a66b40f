/*
 * Supplies the plain result step, which passes the final transcript through, and the output step
 * that optionally converts it to Traditional Chinese before delivery.
 */
#include "recording/delivery.h"

#include "chinese_conversion/chinese_conversion.h"
#include "logging/log.h"
#include "logging/peer_text.h"

namespace quorvel::recording {
namespace {

const logging::Logger delivery_log{"quorvel_lib::recording"};

}  // namespace

// The template id only selects the log line; the text before punctuation handling is ignored.
asio::awaitable<std::string> PlainResultProcessor::process_transcription_result(std::optional<std::string> template_id,
                                                                               std::string, std::string final_text) {
    if (template_id)
        delivery_log.info("[录音] 模板未配置 AI，按纯转录模式输出");
    else
        delivery_log.info("[录音] 纯转录模式，不进行 AI 处理");
    co_return final_text;
}

asio::awaitable<std::expected<void, std::string>> output_result(TextDelivery & delivery, std::string text,
                                                                bool traditional) {
    if (traditional)
        text = chinese_conversion::convert_or_original(text, chinese_conversion::Direction::SimplifiedToTraditional, "简转繁");
    // Delivery must be awaited last because it consumes the text. Its error is logged here and
    // also returned, so the caller can fail the transcription.
    auto delivered = co_await delivery.output_text_to_cursor(std::move(text));
    if (!delivered) {
        delivery_log.error("文本输出失败: {}", logging::peer_text(delivered.error()));
        co_return std::unexpected(delivered.error());
    }
    delivery_log.info("文本输出成功");
    co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::recording

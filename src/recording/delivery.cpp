#include "recording/delivery.h"

#include "logging/log.h"

namespace quorvel::recording {
namespace {

const logging::Logger delivery_log{"quorvel_lib::recording"};

}  // namespace

asio::awaitable<std::expected<void, std::string>> PlainResultProcessor::process_transcription_result(
    std::optional<std::string> template_id, std::string, std::string final_text) {
    if (template_id)
        delivery_log.info("[录音] 模板未配置 AI，按纯转录模式输出");
    else
        delivery_log.info("[录音] 纯转录模式，不进行 AI 处理");
    auto delivered = co_await delivery_.output_text_to_cursor(std::move(final_text));
    if (!delivered) {
        delivery_log.error("文本输出失败: {}", delivered.error());
        co_return std::unexpected(delivered.error());
    }
    delivery_log.info("文本输出成功");
    co_return std::expected<void, std::string>{};
}

}  // namespace quorvel::recording

/*
 * Defines the error value commands report and the table of fixed errors it is made from. A caller
 * passes a row to of, or uses validation_failed or with_message when the wording varies, and may
 * then attach details with with_details. The rows only point at string literals, while the error
 * made from one owns its strings and can outlive anything it came from. Codes are not unique
 * across the table, so the key is what identifies an error.
 */
#pragma once
// The error value of IPC commands: numeric code, dotted message key, Chinese display message and
// optional technical details. JSON form: {"code","details"?,"errorKey","message"} (keys sorted).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "json/json.h"

namespace quorvel::error {

// Must stay an aggregate with this member order: make fills it by position. Swapping error_key and
// message would still compile and silently exchange the two texts.
struct CommandError {
    // Shared by several errors: the settings rows and from_text all use 0, and 3001 stands for
    // both hotword_too_long and a failed validation. Compare error_key to tell them apart.
    std::int32_t code = 0;
    std::string error_key;
    std::string message;
    // Absent and empty differ: nullopt is left out of the JSON and logged as None, while "" is
    // written as an empty string and logged as Some("").
    std::optional<std::string> details;

    // The result has no details; add them with with_details.
    static CommandError make(std::int32_t code, std::string key, std::string message);
    // A plain-text failure: code 0, "error.unknown", the text as message.
    static CommandError from_text(std::string text);

    // Both overloads hand back the result, and the const one leaves its object untouched: calling
    // e.with_details("x") on a named e and dropping the return value changes nothing in e.
    CommandError with_details(std::string d) &&;
    CommandError with_details(std::string d) const &;

    // In these factories the argument becomes the details only; code, key and display message come
    // from the row. For example, server_unavailable("timeout") keeps the message of row 5001 and
    // logs details: Some("timeout").
    static CommandError server_unavailable(std::string details);          // 5001
    static CommandError server_parse_error(std::string details);          // 5002
    static CommandError server_serialize_error(std::string details);      // 5003
    static CommandError transcribe_audio_decode_failed(std::string details);      // 4001
    static CommandError transcribe_model_load_failed(std::string details);        // 4002
    static CommandError transcribe_process_failed(std::string details);           // 4003
    static CommandError transcribe_resource_limit_exceeded(std::string details);  // 4006

    Json to_json() const;
    // "CommandError { code: 5001, error_key: \"...\", message: \"...\", details: Some(\"...\") }"
    std::string to_log_string() const;

    // Compares all four fields, so two errors from the same row with different details are
    // unequal. To test for the kind of error, compare error_key.
    bool operator==(const CommandError &) const = default;
};

// One row per fixed error of the code table; used with CommandError::of(kind).
struct ErrorRow {
    // Rows are filled by position as code, key, message. The pointers are not owned, so they must
    // refer to text that lives as long as the row, as literals do.
    std::int32_t code;
    const char * key;
    const char * message;
};

namespace rows {
// The settings rows share code 0, so nothing but the key separates them by identity. Being inline,
// each row is one object across all sources that include this header.
inline constexpr ErrorRow model_switch_busy{0, "settings.model_switch_busy", "正在录音或转写，请结束后再切换"};
inline constexpr ErrorRow model_cache_busy{0, "settings.model_cache_busy", "模型文件正在处理，请稍后重试"};
inline constexpr ErrorRow model_not_ready{0, "settings.model_not_ready", "模型文件未就绪，请先下载"};
inline constexpr ErrorRow model_load_failed{0, "settings.model_load_failed", "模型加载失败，请重试"};
inline constexpr ErrorRow save_failed{0, "settings.save_failed", "保存失败，请重试"};
inline constexpr ErrorRow download_failed{0, "settings.download_failed", "下载失败"};
inline constexpr ErrorRow model_busy_recording{0, "settings.model_busy_recording", "正在录音，请结束后再试"};
inline constexpr ErrorRow delete_model_failed{0, "settings.delete_model_failed", "删除模型失败"};
inline constexpr ErrorRow email_invalid_format{1001, "error.email.invalid_format", "邮箱格式不正确"};
inline constexpr ErrorRow email_rate_limit{1002, "error.email.rate_limit", "发送过于频繁，请稍后再试"};
inline constexpr ErrorRow email_send_failed{1003, "error.email.send_failed", "发送验证码失败，请稍后重试"};
inline constexpr ErrorRow auth_code_invalid{1101, "error.auth.code_invalid", "验证码错误或已过期"};
inline constexpr ErrorRow auth_code_wrong{1102, "error.auth.code_wrong", "验证码错误"};
inline constexpr ErrorRow auth_login_failed{1103, "error.auth.login_failed", "登录失败，请稍后重试"};
inline constexpr ErrorRow auth_user_not_found{1104, "error.auth.user_not_found", "用户不存在"};
inline constexpr ErrorRow auth_unauthorized{1105, "error.auth.unauthorized", "未授权的请求，请先登录"};
// Has the same code as kValidationFailedCode, with a different key.
inline constexpr ErrorRow hotword_too_long{3001, "error.hotword.too_long", "存在超过长度限制的专有名词"};
inline constexpr ErrorRow transcribe_audio_decode_failed{4001, "error.transcribe.audio_decode_failed", "音频解码失败，请检查文件格式是否正确"};
inline constexpr ErrorRow transcribe_model_load_failed{4002, "error.transcribe.model_load_failed", "模型加载失败，请重启应用后重试"};
inline constexpr ErrorRow transcribe_process_failed{4003, "error.transcribe.process_failed", "转写处理失败，请重试"};
inline constexpr ErrorRow transcribe_no_speech{4004, "error.transcribe.no_speech_detected", "未检测到语音内容"};
inline constexpr ErrorRow transcribe_duration_limit{4005, "error.transcribe.duration_limit", "转录时长超过限制"};
// Reached through the factory transcribe_resource_limit_exceeded, whose name is longer than the
// row's.
inline constexpr ErrorRow transcribe_resource_limit{4006, "error.transcribe.resource_limit", "当前设备可用内存不足，媒体解码失败，请关闭部分程序后重试"};
inline constexpr ErrorRow microphone_unavailable{4101, "error.microphone.unavailable", "麦克风不可用"};
inline constexpr ErrorRow microphone_notification_failed{4102, "error.microphone.notification_failed", "系统通知发送失败"};
inline constexpr ErrorRow server_unavailable{5001, "error.server.unavailable", "服务器暂时不可用，请稍后重试"};
inline constexpr ErrorRow server_parse_error{5002, "error.server.parse_error", "解析服务器响应失败"};
inline constexpr ErrorRow server_serialize_error{5003, "error.server.serialize_error", "序列化请求失败"};
inline constexpr ErrorRow server_no_jwt{5004, "error.server.no_jwt", "服务器未返回认证信息"};
inline constexpr ErrorRow server_no_user_info{5005, "error.server.no_user_info", "服务器未返回用户信息"};
inline constexpr ErrorRow file_not_found{5010, "error.file.not_found", "文件不存在"};
inline constexpr ErrorRow file_unsupported_format{5011, "error.file.unsupported_format", "不支持的文件格式"};
inline constexpr ErrorRow file_path_required{5012, "error.file.path_required", "请选择文件"};
inline constexpr ErrorRow file_read_failed{5013, "error.file.read_failed", "读取文件失败"};
inline constexpr ErrorRow file_write_failed{5014, "error.file.write_failed", "写入文件失败"};
inline constexpr ErrorRow file_invalid_format{5015, "error.file.invalid_format", "文件格式不正确"};
// Shows the same message as save_failed; the code (6001 against 0) and the key differ.
inline constexpr ErrorRow hotword_save_failed{6001, "error.hotword.save_failed", "保存失败，请重试"};
}  // namespace rows

inline constexpr const char * kValidationFailedKey = "error.validation.failed";
// Used with the key above by validation_failed, which takes only the message from its caller.
inline constexpr std::int32_t kValidationFailedCode = 3001;

// The result keeps no reference to the row, so a temporary row is fine.
CommandError of(const ErrorRow & row);
// 3001 "error.validation.failed" with the caller's message.
CommandError validation_failed(std::string message);
// Rows whose message varies: the gate's refusal texts, the web API's business errors.
CommandError with_message(std::int32_t code, std::string key, std::string message);

// Writes the to_log_string text, technical details included, so it is not meant for display.
std::ostream & operator<<(std::ostream & os, const CommandError & e);

}  // namespace quorvel::error

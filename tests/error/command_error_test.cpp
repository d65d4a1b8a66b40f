/*
 * Pins the two text forms of a command error, the JSON from to_json and the log line from
 * to_log_string, by comparing whole strings, so a changed key, code, message or field order fails
 * here.
 */
#include <gtest/gtest.h>

#include "error/command_error.h"

using quorvel::error::CommandError;
namespace rows = quorvel::error::rows;

TEST(CommandError, JsonFormsAndLogText) {
    struct Case {
        const char * name;
        CommandError error;
        const char * json;
    };
    // Absent and empty details stay distinct: without details the key is missing, while
    // with_details("") keeps it with an empty string.
    const Case cases[] = {
        {"no details", quorvel::error::of(rows::file_not_found),
         R"({"code":5010,"errorKey":"error.file.not_found","message":"文件不存在"})"},
        {"empty details kept", quorvel::error::of(rows::file_not_found).with_details(""),
         R"({"code":5010,"details":"","errorKey":"error.file.not_found","message":"文件不存在"})"},
        {"plain text", CommandError::from_text("磁盘已满"),
         R"({"code":0,"errorKey":"error.unknown","message":"磁盘已满"})"},
        {"second details win", CommandError::from_text("x").with_details("a").with_details("b"),
         R"({"code":0,"details":"b","errorKey":"error.unknown","message":"x"})"},
        {"negative code", quorvel::error::with_message(-3, "error.api.business_error", "m"),
         R"({"code":-3,"errorKey":"error.api.business_error","message":"m"})"},
        {"server unavailable", CommandError::server_unavailable("timeout"),
         R"({"code":5001,"details":"timeout","errorKey":"error.server.unavailable","message":"服务器暂时不可用，请稍后重试"})"},
    };
    // The expected keys stand in alphabetical order, which puts details between code and errorKey;
    // the log text has details last.
    for (const auto & c : cases) EXPECT_EQ(c.error.to_json().dump(), c.json) << c.name;
}

TEST(CommandError, LogTextShowsFieldsInDeclarationOrder) {
    // The raw string takes its backslashes literally: the quotes around x must come out escaped,
    // inside Some(...).
    EXPECT_EQ(CommandError::transcribe_process_failed("boom \"x\"").to_log_string(),
              R"(CommandError { code: 4003, error_key: "error.transcribe.process_failed", message: "转写处理失败，请重试", details: Some("boom \"x\"") })");
    EXPECT_EQ(CommandError::from_text("t").to_log_string(),
              R"(CommandError { code: 0, error_key: "error.unknown", message: "t", details: None })");
}

/*
 * Checks how a command's typed arguments are read from a JSON object and how the two kinds of
 * failure are turned into JSON.
 */
#include <gtest/gtest.h>

#include "ipc/command.h"

using quorvel::ipc::Args;
using nlohmann::json;

TEST(Args, RequiredAndOrNullArguments) {
    const json args = {{"enabled", true}, {"label", "settings"}, {"path", nullptr}, {"count", "x"}, {"extra", 1}};
    Args a("set_thing", args);
    EXPECT_EQ(a.required<bool>("enabled").value(), true);
    EXPECT_EQ(a.required<bool>("missing").error(), "command set_thing missing required key missing");
    EXPECT_NE(a.required<int>("count").error().find("invalid args `count` for command `set_thing`"), std::string::npos);
    // Null and absent both give an empty optional. A value of the wrong type is still an error, as
    // the boolean below shows.
    EXPECT_EQ(a.optional_string("path").value(), std::nullopt);
    EXPECT_EQ(a.optional_string("absent").value(), std::nullopt);
    EXPECT_EQ(a.optional_string("label").value(), "settings");
    EXPECT_FALSE(a.optional_string("enabled").has_value());
}

TEST(Args, FailureFormsStayApart) {
    using quorvel::ipc::Failure;
    // Plain text stays a bare JSON string; only a CommandError becomes an object.
    EXPECT_EQ(quorvel::ipc::failure_to_json(Failure{std::string("boom")}).dump(), R"("boom")");
    EXPECT_EQ(quorvel::ipc::failure_to_json(Failure{quorvel::error::CommandError::from_text("t")}).dump(),
              R"({"code":0,"errorKey":"error.unknown","message":"t"})");
}

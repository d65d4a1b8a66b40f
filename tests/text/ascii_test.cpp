// ASCII case: only A-Z and a-z change; UTF-8 bytes and everything else compare as they are.
#include <gtest/gtest.h>

#include "text/ascii.h"

using namespace quorvel::text;

namespace {

TEST(Ascii, ChangesOnlyLatinLetters) {
    EXPECT_EQ(ascii_lower("HTTPS://Host:80/Ä"), "https://host:80/Ä");
    EXPECT_EQ(ascii_upper("alt+arrowleft_é\xFF"), "ALT+ARROWLEFT_é\xFF");
    EXPECT_EQ(ascii_lower("@[`{"), "@[`{");  // the neighbours of A-Z and a-z
    EXPECT_EQ(ascii_upper("@[`{"), "@[`{");
    EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(ascii_iequals("É", "é"));
    EXPECT_FALSE(ascii_iequals("abc", "abcd"));
    EXPECT_TRUE(ascii_istarts_with("HTTPS://x", "https://"));
    EXPECT_FALSE(ascii_istarts_with("http", "https://"));
}

}  // namespace

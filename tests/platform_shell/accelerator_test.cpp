#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "platform/shell/accelerator.h"

using namespace quorvel::shell;

namespace {

struct Good {
    const char * text;
    std::uint32_t keysym;
    std::uint32_t mods;
};

class AcceleratorParses : public ::testing::TestWithParam<Good> {};

TEST_P(AcceleratorParses, ToKeysymAndModifiers) {
    const auto & c = GetParam();
    auto a = parse_accelerator(c.text);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->keysym, c.keysym);
    EXPECT_EQ(a->modifiers, c.mods);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, AcceleratorParses,
    ::testing::Values(Good{"Alt+ArrowLeft", XK_Left, kAlt}, Good{"  alt + arrowleft ", XK_Left, kAlt},
                      Good{"CmdOrCtrl+Shift+L", XK_l, kControl | kShift}, Good{"CmdOrCtrl+,", XK_comma, kControl},
                      Good{"shift+super+KeyK", XK_k, kShift | kSuper}, Good{"control+Space", XK_space, kControl},
                      Good{"Option+Digit1", XK_1, kAlt}, Good{"KeyA", XK_a, 0}, Good{"a", XK_a, 0},
                      Good{"F12", XK_F12, 0}, Good{"Ctrl+F24", XK_F24, kControl}, Good{"Meta+Enter", XK_Return, kSuper},
                      Good{"Ctrl+Backquote", XK_grave, kControl}, Good{"Alt+Num5", XK_KP_5, kAlt},
                      Good{"Numpad0", XK_KP_0, 0}, Good{"Ctrl++", XK_plus, kControl}, Good{"Up", XK_Up, 0},
                      Good{"Command+PageDown", XK_Page_Down, kSuper}));

TEST(Accelerator, RefusesMalformedTexts) {
    for (const char * text : {"", "Alt+", "Alt+Shift", "A+B", "Ctrl+Ctrl+A", "Alt+NoSuchKey", "F25", "Shift_Left",
                              "Alt++A", "Hyper+A"}) {
        auto a = parse_accelerator(text);
        EXPECT_FALSE(a) << "accepted \"" << text << "\"";
        if (!a) {
            EXPECT_FALSE(a.error().empty());
        }
    }
}

TEST(Accelerator, CodeNamesRoundTrip) {
    for (const char * code : {"KeyA", "Digit7", "F5", "ArrowLeft", "Space", "Backquote", "Numpad3", "NumpadEnter", "Comma"}) {
        auto a = parse_accelerator(code);
        ASSERT_TRUE(a) << code;
        EXPECT_EQ(code_name(a->keysym), code);
    }
}

}  // namespace

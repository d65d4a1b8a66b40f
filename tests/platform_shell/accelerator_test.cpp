// The accelerator grammar and its two uses: menu items and users' stored hotkeys.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "param_name.h"
#include "platform/shell/accelerator.h"

using namespace quorvel::platform::shell;

namespace {

// One accepted text with the exact keysym and modifier mask it must give; a mask of 0 means that
// no modifier may be reported.
struct Good {
    const char * text;
    std::uint32_t keysym;
    std::uint32_t mods;
};

class MenuAcceleratorParses : public ::testing::TestWithParam<Good> {};

TEST_P(MenuAcceleratorParses, ToKeysymAndModifiers) {
    const auto & c = GetParam();
    auto a = parse_menu_accelerator(c.text);
    // A refused text ends the test here with the parser's message, since the lines below read a
    // result that would not exist.
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->keysym, c.keysym);
    EXPECT_EQ(a->modifiers, c.mods);
}

// The rows pin the lenient side of the grammar: case and spaces around a token don't matter, and a
// letter gives its lower-case keysym even with Shift, so "CmdOrCtrl+Shift+L" is XK_l with kControl
// | kShift. In "Ctrl++" the last plus is itself the key. Keypad digits keep keysyms of their own,
// so "Num5" is XK_KP_5 while "Digit1" is XK_1.
INSTANTIATE_TEST_SUITE_P(
    Forms, MenuAcceleratorParses,
    ::testing::Values(Good{"Alt+ArrowLeft", XK_Left, kAlt}, Good{"  alt + arrowleft ", XK_Left, kAlt},
                      Good{"CmdOrCtrl+Shift+L", XK_l, kControl | kShift}, Good{"CmdOrCtrl+,", XK_comma, kControl},
                      Good{"shift+super+KeyK", XK_k, kShift | kSuper}, Good{"control+Space", XK_space, kControl},
                      Good{"Option+Digit1", XK_1, kAlt}, Good{"KeyA", XK_a, 0}, Good{"a", XK_a, 0},
                      Good{"F12", XK_F12, 0}, Good{"Ctrl+F24", XK_F24, kControl}, Good{"Meta+Enter", XK_Return, kSuper},
                      Good{"Ctrl+Backquote", XK_grave, kControl}, Good{"Alt+Num5", XK_KP_5, kAlt},
                      Good{"Numpad0", XK_KP_0, 0}, Good{"Ctrl++", XK_plus, kControl}, Good{"Up", XK_Up, 0},
                      Good{"Command+PageDown", XK_Page_Down, kSuper}),
    [](const auto & info) { return quorvel::test::param_name(info.index, info.param.text); });

// Several texts sit just past an accepted one: "F25" follows the accepted F24, and "Alt++A" fails
// although "Ctrl++" parses, because a plus counts as the key only at the end. "Alt+Shift" has no
// key and "A+B" has two.
TEST(MenuAccelerator, RefusesMalformedTexts) {
    for (const char * text : {"", "+", "Alt+", "Alt+Shift", "A+B", "Ctrl+Ctrl+A", "Alt+NoSuchKey", "F25", "Shift_Left",
                              "Alt++A", "Hyper+A"}) {
        auto a = parse_menu_accelerator(text);
        EXPECT_FALSE(a) << "accepted \"" << text << "\"";
        if (!a) {
            EXPECT_FALSE(a.error().empty());
        }
    }
}

// "CmdOrCtrl" is Control in menus (no Command key here) and stays Super in stored hotkeys, the
// meaning their texts were saved with; every other spelling means the same in both.
TEST(Accelerator, CmdOrCtrlIsDecidedByTheUse) {
    EXPECT_EQ(cmd_or_ctrl(AcceleratorUse::Menu), kControl);
    EXPECT_EQ(cmd_or_ctrl(AcceleratorUse::StoredHotkey), kSuper);
    // Each spelling goes through both uses with the same tail, so only the first modifier may
    // change: Shift and XK_l stay, while kControl becomes kSuper.
    for (const char * spelling : {"CmdOrCtrl", "cmdorcontrol", "CommandOrControl", "COMMANDORCTRL"}) {
        SCOPED_TRACE(spelling);
        const auto text = std::string(spelling) + "+Shift+KeyL";
        EXPECT_EQ(read_accelerator(text, AcceleratorUse::Menu).value(), (Accelerator{XK_l, kControl | kShift}));
        EXPECT_EQ(read_accelerator(text, AcceleratorUse::StoredHotkey).value(), (Accelerator{XK_l, kSuper | kShift}));
    }
    // This compares the two uses with each other, not with a fixed result. value() throws on a
    // refusal, so two refusals can't pass as agreement.
    for (const char * text : {"Ctrl+Alt+Super+Shift+F5", "Control+Option+Cmd+KeyA", "Command+Comma", "alt+ArrowLeft"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(read_accelerator(text, AcceleratorUse::Menu).value(),
                  read_accelerator(text, AcceleratorUse::StoredHotkey).value());
    }
}

// Where the two uses read a text differently besides "CmdOrCtrl".
TEST(Accelerator, UsesDifferOnlyWhereStoredTextsKeepTheirMeaning) {
    // An empty optional means that this use refuses the text. stored_fault counts only in rows
    // where the stored use refuses, and those that don't name it expect UnknownKey.
    struct Case {
        const char * text;
        std::optional<Accelerator> menu;
        std::optional<Accelerator> stored;
        AcceleratorFault stored_fault = AcceleratorFault::UnknownKey;
    };
    // For "Ctrl++" the menu takes the last plus as the key, while the stored use finds an empty
    // token after a separator. A repeated Alt is merged into one kAlt by the stored use and
    // refused by the menu. The ideographic space in the last row is trimmed by both.
    const Case cases[] = {
        {"Meta+KeyA", Accelerator{XK_a, kSuper}, std::nullopt},
        {"Win+KeyA", Accelerator{XK_a, kSuper}, std::nullopt},
        {"Ctrl+Plus", Accelerator{XK_plus, kControl}, std::nullopt},  // no code name to store it with
        {"Ctrl++", Accelerator{XK_plus, kControl}, std::nullopt, AcceleratorFault::EmptyToken},
        {"Alt+Alt+KeyA", std::nullopt, Accelerator{XK_a, kAlt}},
        {"\u3000Alt+ArrowLeft", Accelerator{XK_Left, kAlt}, Accelerator{XK_Left, kAlt}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.text);
        auto menu = read_accelerator(c.text, AcceleratorUse::Menu);
        auto stored = read_accelerator(c.text, AcceleratorUse::StoredHotkey);
        // Both results are turned into optionals so that a refusal compares equal to the row's
        // nullopt.
        EXPECT_EQ(menu ? std::optional(*menu) : std::nullopt, c.menu);
        EXPECT_EQ(stored ? std::optional(*stored) : std::nullopt, c.stored);
        if (!stored) {
            EXPECT_EQ(stored.error().fault, c.stored_fault);
        }
    }
    // The table has no column for the menu's fault, so the repeated modifier is checked here, with
    // the token that was repeated.
    auto twice = read_accelerator("Alt+Alt+KeyA", AcceleratorUse::Menu);
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().fault, AcceleratorFault::RepeatedModifier);
    EXPECT_EQ(twice.error().token, "Alt");
}

// Only UnknownKey carries a token in these rows, trimmed but in its own case: " Nope " is reported
// as "Nope". A lone "cmd" is looked up as a key and is therefore unknown, while "Alt+Shift" fails
// for want of a key.
TEST(Accelerator, FaultsNameTheirKind) {
    struct Case {
        const char * text;
        AcceleratorFault fault;
        const char * token;
    };
    for (const auto & c : {Case{"Alt+", AcceleratorFault::EmptyToken, ""}, Case{"A+B", AcceleratorFault::NotOneKeyLast, ""},
                           Case{"Alt+Shift", AcceleratorFault::NotOneKeyLast, ""},
                           Case{"Alt+ Nope ", AcceleratorFault::UnknownKey, "Nope"},
                           Case{"cmd", AcceleratorFault::UnknownKey, "cmd"}}) {
        SCOPED_TRACE(c.text);
        for (auto use : {AcceleratorUse::Menu, AcceleratorUse::StoredHotkey}) {
            auto a = read_accelerator(c.text, use);
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error().fault, c.fault);
            EXPECT_EQ(a.error().token, c.token);
        }
    }
}

// Going from code name to keysym and back must give the same name, so two listed names that shared
// a keysym would fail here.
TEST(Accelerator, CodeNamesRoundTrip) {
    for (const auto & code : code_names()) {
        auto key = key_token(code);
        ASSERT_TRUE(key) << code;
        EXPECT_EQ(code_name(*key), code);
    }
    // Menus can reach XK_plus, but no code name stands for it; the empty string says so.
    EXPECT_EQ(code_name(XK_plus), "");
}

}  // namespace

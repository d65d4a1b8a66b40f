// Hotkey texts: normalisation, classification, conflicts, the accelerator parse and the press gate.
#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "hotkey/hotkey_binding.h"
#include "hotkey/hotkey_model.h"
#include "param_name.h"
#include "platform/shell/accelerator.h"

using namespace quorvel::hotkey;
namespace platform = quorvel::platform;

namespace {

// A row with a canonical text expects success; error_prefix is read only when canonical is null.
struct NormCase {
    const char * input;
    const char * canonical;  // nullptr: fails
    const char * error_prefix = "";
};

// gtest finds this through the namespace of NormCase and prints the input text in failure reports,
// where it would otherwise dump the raw bytes of the struct.
void PrintTo(const NormCase & c, std::ostream * os) { *os << '"' << c.input << '"'; }

class HotkeyNormalize : public ::testing::TestWithParam<NormCase> {};

TEST_P(HotkeyNormalize, GivesTheCanonicalTextOrTheError) {
    const auto & c = GetParam();
    auto r = normalize_hotkey_string(c.input);
    if (c.canonical) {
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, c.canonical);
        auto again = normalize_hotkey_string(*r);  // idempotent
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *r);
    } else {
        ASSERT_FALSE(r) << *r;
        // Only the start is compared, so a row can stop after the part that names the input and
        // leave the parser's own reason open.
        EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    }
}

// These two are whole messages, not just prefixes: ConflictRule compares them for equality.
constexpr const char * kFn = "Fn 单键快捷键已不再支持，请改用 LeftAlt 或 RightAlt";
constexpr const char * kShift = "暂不支持将 Shift 作为单修饰键";

// Modifiers come out in the fixed order shift, control, alt, super, whatever order was typed, and
// a repeated one is kept once. A modifier on its own follows a different list of names than one in
// a combination: "Command" alone becomes "Win" but "cmd" alone fails, and "meta" alone is accepted
// while "Meta+KeyA" is not. Surrounding white space is dropped, including the ideographic space
// U+3000.
INSTANTIATE_TEST_SUITE_P(
    Texts, HotkeyNormalize,
    ::testing::Values(
        NormCase{"  alt+arrowleft ", "alt+ArrowLeft"}, NormCase{"Alt+ArrowLeft", "alt+ArrowLeft"},
        NormCase{"Option + ArrowLeft", "alt+ArrowLeft"}, NormCase{"ALT+ARROWLEFT", "alt+ArrowLeft"},
        NormCase{"\u3000alt+Left\u3000", "alt+ArrowLeft"},
        NormCase{"CommandOrControl+Shift+K", "shift+super+KeyK"}, NormCase{"Super+Ctrl+Alt+Shift+F5", "shift+control+alt+super+F5"},
        NormCase{"a", "KeyA"}, NormCase{"ctrl+1", "control+Digit1"}, NormCase{"Shift+/", "shift+Slash"},
        NormCase{"option", "Alt"}, NormCase{"right_option", "AltRight"}, NormCase{"Command", "Win"},
        NormCase{"LALT", "AltLeft"}, NormCase{"altgr", "AltRight"}, NormCase{"meta", "Win"}, NormCase{"control", "Ctrl"},
        NormCase{"mouse-side2", "MouseSide2"}, NormCase{"MOUSE_MIDDLE", "MouseMiddle"},
        NormCase{"Left-Alt", nullptr, "无法解析快捷键 Left-Alt: "}, NormCase{"cmd", nullptr, "无法解析快捷键 cmd: "},
        NormCase{"Mouse Side2", nullptr, "无法解析快捷键 Mouse Side2: "},
        NormCase{"Fn", nullptr, kFn}, NormCase{" globe ", nullptr, kFn}, NormCase{"function", nullptr, kFn},
        NormCase{"Shift", nullptr, kShift}, NormCase{"shiftleft", nullptr, kShift}, NormCase{"SHIFTRIGHT", nullptr, kShift},
        NormCase{"Shift_Left", nullptr, "无法解析快捷键 Shift_Left: "},
        NormCase{"Alt+", nullptr, "无法解析快捷键 Alt+: Found empty token while parsing hotkey: Alt+"},
        NormCase{"Alt+Shift", nullptr, "无法解析快捷键 Alt+Shift: Invalid hotkey format: \"Alt+Shift\""},
        NormCase{"A+B", nullptr, "无法解析快捷键 A+B: Invalid hotkey format: \"A+B\""},
        NormCase{"Ctrl+Plus", nullptr, "无法解析快捷键 Ctrl+Plus: Couldn't recognize \"Plus\""},
        NormCase{"Meta+KeyA", nullptr, "无法解析快捷键 Meta+KeyA: Couldn't recognize \"Meta\""},
        NormCase{"Ctrl++", nullptr, "无法解析快捷键 Ctrl++: Found empty token while parsing hotkey: Ctrl++"},
        NormCase{"Alt+Alt+KeyA", "alt+KeyA"},
        NormCase{"", nullptr, "快捷键不能为空"}, NormCase{" \t ", nullptr, "快捷键不能为空"}),
    [](const auto & info) { return quorvel::test::param_name(info.index, info.param.input); });

// The prefixes are already in canonical order, so normalising must return each text unchanged. An
// entry in the key table that the parser cannot read back fails here under its own name.
TEST(HotkeyBinding, EveryKeyOfTheTableRoundTripsWithEveryModifierSet) {
    const std::pair<const char *, std::uint32_t> mods[] = {
        {"", 0}, {"alt+", platform::shell::kAlt}, {"shift+control+", platform::shell::kShift | platform::shell::kControl},
        {"shift+control+alt+super+", platform::shell::kShift | platform::shell::kControl | platform::shell::kAlt | platform::shell::kSuper}};
    for (const auto & name : platform::shell::code_names()) {
        const auto key = platform::shell::key_token(name);
        ASSERT_TRUE(key) << name;
        for (const auto & [prefix, bits] : mods) {
            const auto canonical = prefix + name;
            auto n = normalize_hotkey_string(canonical);
            ASSERT_TRUE(n) << canonical << ": " << n.error();
            EXPECT_EQ(*n, canonical);
            EXPECT_EQ(classify_binding(canonical).type, BindingType::Accelerator);
            auto parsed = parse_hotkey(canonical);
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(*parsed, (platform::shell::Accelerator{*key, bits})) << canonical;
        }
    }
}

// One grammar, two readings of "CmdOrCtrl": a stored hotkey keeps Super, the menus' items get Control.
TEST(HotkeyBinding, CmdOrCtrlKeepsItsStoredMeaningWhileMenusReadControl) {
    EXPECT_EQ(normalize_hotkey_string("CmdOrCtrl+K").value(), "super+KeyK");
    EXPECT_EQ(parse_hotkey("CmdOrCtrl+KeyK").value(), (platform::shell::Accelerator{XK_k, platform::shell::kSuper}));
    // The key symbol is the same in both readings; only the modifier bit differs.
    EXPECT_EQ(platform::shell::parse_menu_accelerator("CmdOrCtrl+K").value(), (platform::shell::Accelerator{XK_k, platform::shell::kControl}));
}

TEST(HotkeyBinding, ParseHotkeyNamesTheTextInItsError) {
    auto r = parse_hotkey("alt+Nope");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法解析快捷键 alt+Nope: ")) << r.error();
    auto left = parse_hotkey("alt+ArrowLeft");
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, (platform::shell::Accelerator{XK_Left, platform::shell::kAlt}));
}

TEST(HotkeyBinding, ClassifiesAndListsConflictKeys) {
    EXPECT_EQ(classify_binding("AltLeft"), (BindingKind{BindingType::SingleModifier, SingleModifier::AltLeft}));
    EXPECT_EQ(classify_binding("MouseSide1"), (BindingKind{BindingType::MouseButton, std::nullopt}));
    EXPECT_EQ(classify_binding("alt+KeyA"), (BindingKind{BindingType::Accelerator, std::nullopt}));
    // "Alt" stands for either side and so occupies both side keys, whereas "Win" is a single key
    // of its own. An accelerator occupies just its full canonical text.
    EXPECT_EQ(binding_conflict_keys(binding_of("Alt")), (std::set<std::string>{"AltLeft", "AltRight"}));
    EXPECT_EQ(binding_conflict_keys(binding_of("Win")), (std::set<std::string>{"Win"}));
    EXPECT_EQ(binding_conflict_keys(binding_of("control+Space")), (std::set<std::string>{"control+Space"}));
    // "Alt" can be classified and compared but is not offered as a capability, and the message
    // below tells the user which two keys work instead.
    EXPECT_EQ(hotkey_capabilities(), (std::vector<std::string>{"AltLeft", "AltRight"}));
    EXPECT_EQ(single_modifier_unsupported_message(SingleModifier::Alt), "Linux 平台单修饰键仅支持 LeftAlt/RightAlt，Alt 不受支持");
}

// The expected results follow from shared conflict keys: "Alt" covers AltRight and so clashes with
// it, but AltLeft and AltRight do not clash with each other. "Alt" and "alt+KeyA" share no key
// either. Both texts are normalised first, which is why "Ctrl+Space" equals "control+Space".
TEST(HotkeyBinding, ConflictRule) {
    struct Case {
        const char *a, *b;
        bool conflict;
    };
    for (const auto & c : {Case{"Alt", "AltRight", true}, Case{"AltLeft", "AltRight", false},
                           Case{"MouseSide1", "mouse_side1", true}, Case{"MouseSide1", "AltLeft", false},
                           Case{"Alt", "alt+KeyA", false}, Case{"Ctrl+Space", "control+Space", true},
                           Case{"Option+ArrowLeft", "Alt+ArrowLeft", true}, Case{"Ctrl", "Ctrl", true}}) {
        auto r = hotkey_bindings_conflict(c.a, c.b);
        ASSERT_TRUE(r) << c.a << " / " << c.b << ": " << r.error();
        EXPECT_EQ(*r, c.conflict) << c.a << " / " << c.b;
    }
    // A text that cannot be normalised gives its own error instead of a yes or no, whether it is
    // the first or the second argument.
    auto fn = hotkey_bindings_conflict("Fn", "Alt");
    ASSERT_FALSE(fn);
    EXPECT_EQ(fn.error(), kFn);
    auto second = hotkey_bindings_conflict("Alt", "Shift");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), kShift);
}

TEST(HotkeyPressState, GateHonoursInFlightAndTheIntervalBetweenAcceptedPresses) {
    using namespace std::chrono_literals;
    HotkeyPressState::Clock::time_point now{};
    // The clock is a function that reads the local variable, so the test moves time forward by
    // hand and never waits.
    HotkeyPressState s([&] { return now; });
    // The first press is accepted although the clock is at its zero point: there is no earlier
    // press to measure from.
    EXPECT_TRUE(s.try_trigger(200));
    EXPECT_TRUE(s.in_flight.load());
    now += 10ms;
    EXPECT_FALSE(s.try_trigger(200));  // still in flight
    s.in_flight.store(false);
    now += 140ms;                      // 150 ms after the accepted press
    // 150 ms is short of the 200 ms interval. The refusal must leave in_flight clear, or no later
    // press could get through.
    EXPECT_FALSE(s.try_trigger(200));
    EXPECT_FALSE(s.in_flight.load());
    now += 100ms;                      // 250 ms after it: a refused press did not move the reference
    // Had the refusal at 150 ms become the new reference, only 100 ms would have passed and this
    // press would be refused too.
    EXPECT_TRUE(s.try_trigger(200));
    s.in_flight.store(false);
    EXPECT_TRUE(s.try_trigger(0));     // no interval: only in_flight counts
    // The clock has not moved since the previous line, so the refusal comes from in_flight alone,
    // which that accepted press has just set.
    EXPECT_FALSE(s.try_trigger(0));
}

}  // namespace

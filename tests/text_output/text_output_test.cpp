// Text output with a fake keyboard and a fake clipboard: the routes, the trailing Enter, the
// read-back, the delayed restore with its sequence numbers, and a paste chord that cannot be sent.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "platform/input/synthetic_keyboard.h"
#include "runtime/oneshot.h"
#include "text_output/text_output.h"

using namespace quorvel;
using namespace std::chrono_literals;
using platform::input::FakeKeyboardLog;
using text_output::TextOutput;

namespace {

// Thread-safe; what it holds is a text, an image or nothing.
class TestClipboard final : public platform::shell::Clipboard {
public:
    platform::shell::Result<void> write_text(std::string_view text) override {
        std::lock_guard lock(mu_);
        if (!fail_write.empty()) return std::unexpected(fail_write);
        text_ = std::string(text);
        image_.reset();
        others_.clear();
        written_ = true;
        ++writes;
        return {};
    }
    platform::shell::Result<std::string> read_text() override {
        std::lock_guard lock(mu_);
        if (stale && written_) return std::string("stale");
        if (!text_) return std::unexpected(std::string("剪贴板中没有文本"));
        return *text_;
    }
    platform::shell::Result<void> write_image(const platform::shell::RgbaImage & image) override {
        std::lock_guard lock(mu_);
        image_ = image;
        text_.reset();
        return {};
    }
    platform::shell::Result<platform::shell::RgbaImage> read_image() override {
        std::lock_guard lock(mu_);
        if (!image_) return std::unexpected(std::string("剪贴板中没有图片"));
        return *image_;
    }
    platform::shell::Result<void> clear() override {
        std::lock_guard lock(mu_);
        text_.reset();
        image_.reset();
        return {};
    }
    std::optional<std::string> text() {
        std::lock_guard lock(mu_);
        return text_;
    }
    std::optional<platform::shell::RgbaImage> image() {
        std::lock_guard lock(mu_);
        return image_;
    }
    void user_copies(std::string t) {
        std::lock_guard lock(mu_);
        text_ = std::move(t);
        image_.reset();
        others_.clear();
        written_ = false;
    }
    // What another program offers besides (or instead of) text: a file, HTML.
    void user_copies_targets(std::map<std::string, std::string> targets) {
        std::lock_guard lock(mu_);
        text_.reset();
        image_.reset();
        others_ = std::move(targets);
        written_ = false;
    }
    std::map<std::string, std::string> others() {
        std::lock_guard lock(mu_);
        return others_;
    }

    // Every target, as a clipboard that can keep them (when `all_targets` is on): text is
    // "UTF8_STRING", the rest as given.
    bool keeps_targets() const override { return all_targets; }
    platform::shell::Result<platform::shell::SelectionSnapshot> save(platform::shell::Selection sel, std::size_t limit) override {
        std::lock_guard lock(mu_);
        if (!fail_save.empty()) return std::unexpected(fail_save);
        platform::shell::SelectionSnapshot snap;
        auto add = [&](const std::string & target, const std::string & bytes) {
            snap.targets.push_back({target, target, 8, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        };
        if (sel == platform::shell::Selection::Primary) {
            if (primary_) add("UTF8_STRING", *primary_);
        } else {
            if (text_) add("UTF8_STRING", *text_);
            for (const auto & [t, b] : others_) add(t, b);
        }
        if (snap.bytes() > limit) return std::unexpected(std::string("too big"));
        return snap;
    }
    platform::shell::Result<void> restore(platform::shell::Selection sel, const platform::shell::SelectionSnapshot & snap) override {
        std::lock_guard lock(mu_);
        std::optional<std::string> text;
        std::map<std::string, std::string> others;
        for (const auto & t : snap.targets) {
            std::string bytes(t.data.begin(), t.data.end());
            if (t.target == "UTF8_STRING") text = bytes;
            else others[t.target] = bytes;
        }
        if (sel == platform::shell::Selection::Primary) {
            primary_ = text;
        } else {
            text_ = text;
            others_ = others;
            image_.reset();
        }
        return {};
    }
    platform::shell::Result<void> write_primary_text(std::string_view t) override {
        std::lock_guard lock(mu_);
        primary_ = std::string(t);
        return {};
    }
    platform::shell::Result<std::string> read_primary_text() override {
        std::lock_guard lock(mu_);
        if (!primary_) return std::unexpected(std::string("no primary"));
        return *primary_;
    }
    std::optional<std::string> primary() {
        std::lock_guard lock(mu_);
        return primary_;
    }
    void user_selects(std::string t) {
        std::lock_guard lock(mu_);
        primary_ = std::move(t);
    }
    // Requests of the focused window's client, when counted at all.
    std::optional<std::uint64_t> requests_from(std::uint64_t) override {
        if (!count_requests) return std::nullopt;
        return requests.load();
    }

    std::atomic<bool> stale{false};  // the read-back never sees what write_text wrote
    std::string fail_write, fail_save;
    int writes = 0;
    bool all_targets = false;
    std::atomic<bool> count_requests{false};
    std::atomic<std::uint64_t> requests{0};

private:
    std::mutex mu_;
    std::optional<std::string> text_, primary_;
    std::map<std::string, std::string> others_;
    std::optional<platform::shell::RgbaImage> image_;
    bool written_ = false;
};

constexpr auto kRestore = 150ms;

// The restore delay of one paste, ended by the test.
asio::awaitable<void> wait_for_gate(runtime::OneshotReceiver<bool> gate) { (void)co_await gate.async_recv(); }

class TextOutputTest : public ::testing::Test {
protected:
    void SetUp() override {
        keys->on_paste = [this] {
            std::lock_guard lock(mu);
            pasted.push_back(clipboard.text().value_or("<none>"));
            pasted_primary.push_back(clipboard.primary().value_or("<none>"));
            if (target_takes) ++clipboard.requests;
        };
        output = std::make_unique<TextOutput>(text_output::TextOutputDeps{
            .runtime = rt,
            .clipboard = clipboard,
            .keyboard = keys->factory(),
            .force_clipboard_input = [this] { return force.load(); },
            .keep_output_in_clipboard = [this] { return keep.load(); },
            .timings = {.confirm_interval = 5ms,
                        .confirm_limit = 60ms,
                        .restore_delay = kRestore,
                        .enter_after_paste = 0ms,
                        .take_limit = 100ms,
                        .take_interval = 5ms},
            .restore_wait =
                [this](std::chrono::milliseconds delay) {
                    auto [tx, rx] = runtime::oneshot<bool>();
                    std::lock_guard lock(mu);
                    gates.push_back(std::move(tx));
                    delays.push_back(delay);
                    return wait_for_gate(std::move(rx));
                },
        });
    }
    // Restores still waiting die with the stopped run time, not behind the members they use.
    void TearDown() override { rt.shutdown(); }
    std::expected<void, std::string> out(std::string text) { return rt.spawn(output->output_text_to_cursor(std::move(text))).get(); }
    std::vector<std::string> pastes() {
        std::lock_guard lock(mu);
        return pasted;
    }
    // Lets everything already queued run to its end or to its next wait. One io thread and one
    // blocking thread take their queues in order: a task that the io queue hands to the blocking
    // pool is done before the blocking marker, and what it resumes before the second io marker.
    void drain() {
        for (int round = 0; round < 2; ++round) {
            rt.spawn([]() -> asio::awaitable<void> { co_return; }()).get();
            rt.spawn_blocking([] {}).get();
        }
        rt.spawn([]() -> asio::awaitable<void> { co_return; }()).get();
    }
    // How many restores have started waiting out their delay.
    std::size_t waiting_restores() {
        drain();
        std::lock_guard lock(mu);
        return gates.size();
    }
    // Ends the restore delay of the `i`-th paste and lets its restore run.
    void restore_time_comes(std::size_t i) {
        drain();
        {
            std::lock_guard lock(mu);
            ASSERT_LT(i, gates.size());
            std::move(gates[i]).send(true);
        }
        drain();
    }
    // Past the restore delay of everything pasted since the last settle.
    void settle() {
        for (std::size_t n = waiting_restores(); settled < n; ++settled) restore_time_comes(settled);
    }

    runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    TestClipboard clipboard;
    std::shared_ptr<FakeKeyboardLog> keys = std::make_shared<FakeKeyboardLog>();
    std::atomic<bool> force{false}, keep{false};
    std::unique_ptr<TextOutput> output;
    std::mutex mu;
    std::vector<std::string> pasted;  // clipboard text at each paste chord
    std::vector<std::string> pasted_primary;  // PRIMARY at each paste chord
    std::atomic<bool> target_takes{true};  // the focused window asks for the text when it pastes
    std::vector<runtime::OneshotSender<bool>> gates;  // one per scheduled restore, in order
    std::size_t settled = 0;                          // gates settle() has opened
    std::vector<std::chrono::milliseconds> delays;
};

struct RouteCase {
    const char * name;
    std::string text;
    bool force = false;
    std::vector<std::string> keys;     // keyboard events
    std::vector<std::string> pasted;   // clipboard text at each paste
};

void PrintTo(const RouteCase & c, std::ostream * os) { *os << c.name; }

class TextOutputRoutes : public TextOutputTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(TextOutputRoutes, TypeOrPasteAndRestore) {
    const auto & c = GetParam();
    clipboard.user_copies("earlier");
    force = c.force;
    ASSERT_TRUE(out(c.text));
    EXPECT_EQ(keys->events(), c.keys);
    EXPECT_EQ(pastes(), c.pasted);
    if (c.pasted.empty()) {
        EXPECT_EQ(clipboard.writes, 0);  // typed: the clipboard is not touched
    }
    settle();
    EXPECT_EQ(clipboard.text(), "earlier");
    EXPECT_FALSE(output->pending_restore_seq());
}

INSTANTIATE_TEST_SUITE_P(
    Table, TextOutputRoutes,
    ::testing::Values(
        RouteCase{"plain_text_is_typed", "hello", false, {"type:hello"}, {}},
        RouteCase{"chinese_is_typed", "你好，世界", false, {"type:你好，世界"}, {}},
        RouteCase{"tab_splits_segments", "a\tb\t", false, {"type:a", "key:Tab", "type:b", "key:Tab"}, {}},
        RouteCase{"trailing_line_feed_pastes_then_enter", "hello\n", false, {"paste", "key:Return"}, {"hello"}},
        RouteCase{"only_a_line_feed_sends_enter", "\n", false, {"key:Return"}, {}},
        RouteCase{"inner_line_break_pastes_whole", "line1\nline2", false, {"paste"}, {"line1\nline2"}},
        RouteCase{"crlf_is_one_break", "a\r\n", false, {"paste", "key:Return"}, {"a"}},
        RouteCase{"only_one_break_is_removed", "a\n\n", false, {"paste", "key:Return"}, {"a\n"}},
        RouteCase{"forced_clipboard_pastes", "hello", true, {"paste"}, {"hello"}},
        RouteCase{"nul_falls_back_to_paste", std::string("a\0b", 3), false, {"paste"}, {std::string("a\0b", 3)}}),
    [](const auto & info) { return std::string(info.param.name); });

TEST_F(TextOutputTest, EmptyTextDoesNothing) {
    ASSERT_TRUE(out(""));
    EXPECT_TRUE(keys->events().empty());
    EXPECT_EQ(clipboard.writes, 0);
}

TEST_F(TextOutputTest, KeepModeLeavesTheOutputInTheClipboard) {
    keep = true;
    clipboard.user_copies("earlier");
    ASSERT_TRUE(out("one\ntwo"));
    EXPECT_FALSE(output->pending_restore_seq());
    ASSERT_TRUE(out("typed"));  // direct input also leaves its text there
    EXPECT_EQ(keys->events(), (std::vector<std::string>{"paste", "type:typed"}));
    settle();
    EXPECT_EQ(clipboard.text(), "typed");
}

TEST_F(TextOutputTest, TwoQuickPastesRestoreTheContentFromBeforeBoth) {
    clipboard.user_copies("earlier");
    ASSERT_TRUE(out("first\n"));
    const auto first = output->pending_restore_seq();
    ASSERT_TRUE(out("second\n"));
    const auto second = output->pending_restore_seq();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*second, *first + 1);
    EXPECT_FALSE(output->is_latest_clipboard_restore_session(*first));
    ASSERT_EQ(waiting_restores(), 2u);
    EXPECT_EQ(delays, (std::vector<std::chrono::milliseconds>{kRestore, kRestore}));
    // The first task's time has come: it does nothing, the clipboard still holds the second output.
    restore_time_comes(0);
    EXPECT_EQ(clipboard.text(), "second");
    EXPECT_EQ(output->pending_restore_seq(), second);
    restore_time_comes(1);
    EXPECT_EQ(clipboard.text(), "earlier");
    EXPECT_FALSE(output->pending_restore_seq());
}

TEST_F(TextOutputTest, SomethingCopiedAfterThePasteIsKept) {
    clipboard.user_copies("earlier");
    ASSERT_TRUE(out("x\ny"));
    clipboard.user_copies("the user's new copy");
    settle();
    EXPECT_EQ(clipboard.text(), "the user's new copy");
    EXPECT_FALSE(output->pending_restore_seq());
}

TEST_F(TextOutputTest, KeepModeOutputCancelsAnEarlierPastesRestore) {
    clipboard.user_copies("earlier");
    ASSERT_TRUE(out("x\ny"));
    keep = true;
    ASSERT_TRUE(out("newer"));
    settle();
    EXPECT_EQ(clipboard.text(), "newer");
}

TEST_F(TextOutputTest, AnImageComesBackWithItsPixels) {
    const platform::shell::RgbaImage img{2, 1, {1, 2, 3, 255, 4, 5, 6, 128}};
    ASSERT_TRUE(clipboard.write_image(img));
    ASSERT_TRUE(out("a\nb"));
    EXPECT_EQ(pastes(), (std::vector<std::string>{"a\nb"}));
    settle();
    auto back = clipboard.image();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, 2u);
    EXPECT_EQ(back->height, 1u);
    EXPECT_EQ(back->rgba, img.rgba);
}

TEST_F(TextOutputTest, AnEmptyClipboardIsClearedAgain) {
    ASSERT_TRUE(out("a\nb"));
    settle();
    EXPECT_FALSE(clipboard.text());
    EXPECT_FALSE(clipboard.image());
}

TEST_F(TextOutputTest, UnconfirmedWriteFailsAndRestoresAtOnce) {
    clipboard.user_copies("earlier");
    clipboard.stale = true;
    const auto t0 = std::chrono::steady_clock::now();
    auto r = out("a\nb");
    const auto took = std::chrono::steady_clock::now() - t0;
    clipboard.stale = false;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写入剪贴板后确认失败");
    EXPECT_GE(took, 60ms);
    EXPECT_EQ(clipboard.text(), "earlier");  // already back, no delay
    EXPECT_TRUE(keys->events().empty());
    EXPECT_FALSE(output->pending_restore_seq());
}

TEST_F(TextOutputTest, FailedWriteIsTheOutputsError) {
    clipboard.user_copies("earlier");
    clipboard.fail_write = "剪贴板不可用";
    auto r = out("a\nb");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "写入剪贴板失败: 剪贴板不可用");
    EXPECT_FALSE(output->pending_restore_seq());
}

TEST_F(TextOutputTest, PasteChordThatCannotBeSentFailsAndKeepsTheTextInTheClipboard) {
    clipboard.user_copies("earlier");
    keys->fail_paste = "无法连接 X 服务器";
    auto r = out("first line\nsecond line\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "发送粘贴快捷键失败: 无法连接 X 服务器，文本已保留在剪贴板");
    EXPECT_TRUE(keys->events().empty());  // no Enter either
    EXPECT_EQ(waiting_restores(), 0u);
    EXPECT_EQ(clipboard.text(), "first line\nsecond line");
}

TEST_F(TextOutputTest, DirectInputFailureFallsBackToPaste) {
    keys->fail_type = "XTest 不可用";
    ASSERT_TRUE(out("hello"));
    EXPECT_EQ(keys->events(), (std::vector<std::string>{"paste"}));
    EXPECT_EQ(pastes(), (std::vector<std::string>{"hello"}));
}

TEST(DirectInput, ErrorsNameTheStep) {
    auto keys = std::make_shared<FakeKeyboardLog>();
    auto fail = [&](std::string_view text, bool enter = false) {
        return text_output::simulate_direct_text_input(keys->factory(), text, enter).error().text;
    };
    EXPECT_EQ(fail("a\nb"), "文本包含换行，需回退到复制粘贴输入");
    EXPECT_EQ(fail(std::string("x\0y", 3)), "文本包含 null 字符，无法直接注入");
    // Found before anything is typed, also behind a Tab: the paste that follows has the whole text.
    EXPECT_EQ(fail(std::string("a\tb\0", 4)), "文本包含 null 字符，无法直接注入");
    EXPECT_EQ(keys->events(), (std::vector<std::string>{}));
    keys->fail_key = "no key";
    // "a" is in already: pasting the whole text after it would put it in twice.
    EXPECT_EQ(fail("a\tb"), "发送 Tab 失败: no key，已确认输入 1/3 个字符");
    EXPECT_TRUE(text_output::simulate_direct_text_input(keys->factory(), "a\tb", false).error().partial);
    EXPECT_EQ(fail("\tb"), "发送 Tab 失败: no key");
    EXPECT_EQ(fail("ab", true), "发送末尾 Enter 失败: no key");
    keys->fail_type = "boom";
    EXPECT_EQ(fail("ab"), "整段文本注入失败: boom");
    keys->fail_create = "no display";
    EXPECT_EQ(fail("ab"), "创建键盘模拟器失败: no display");
}

// The focused window goes away half-way: the output fails with the count that reached it (Tabs
// included) and the text is not pasted again into whatever has the focus now.
TEST_F(TextOutputTest, FocusLostWhileTypingFailsWithTheDeliveredCountAndIsNotPasted) {
    keys->typing_stops_after = 5;
    auto r = out("你好\t世界和平");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "输入过程中焦点窗口已关闭或切换，已确认输入 6/7 个字符");
    EXPECT_EQ(keys->events(), (std::vector<std::string>{"type:你好", "key:Tab", "type:世界和"}));
    EXPECT_EQ(clipboard.writes, 0);
}

// The other reasons typing stops half-way: each names itself and the count, and nothing is pasted.
TEST_F(TextOutputTest, TypingThatStopsHalfWayNamesWhyAndIsNotPasted) {
    using Why = platform::input::PartialDelivery::Why;
    const std::pair<Why, const char *> cases[] = {
        {Why::KeysHeld, "输入过程中按键长时间未松开，已确认输入 3/4 个字符"},
        {Why::KeyPressed, "输入过程中有按键被按下，已确认输入 3/4 个字符"},
        {Why::Unconfirmed, "焦点窗口没有确认收到按键，已确认输入 3/4 个字符"},
        {Why::Stopped, "应用正在退出，已确认输入 3/4 个字符"},
    };
    for (const auto & [why, text] : cases) {
        SCOPED_TRACE(text);
        keys->typing_stops_after = 3;
        keys->typing_stops_because = why;
        auto r = out("四个字符");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), text);
    }
    EXPECT_EQ(clipboard.writes, 0);
}

// A text the keyboard cannot type whole (a window that cannot confirm the batches of spare
// keycodes it needs) is pasted before any of it is typed.
TEST_F(TextOutputTest, ATextTheKeyboardRefusesIsPastedWhole) {
    keys->refuse_typing = "焦点窗口不回应 ping";
    ASSERT_TRUE(out("你好\t世界"));
    EXPECT_EQ(keys->events(), (std::vector<std::string>{"paste"}));
    EXPECT_EQ(pastes(), (std::vector<std::string>{"你好\t世界"}));
}

// xterm and its kin paste PRIMARY with Shift+Insert: both selections hold the text at the paste,
// and both come back afterwards (a selection the user made since is left alone).
TEST_F(TextOutputTest, ShiftInsertTargetsGetPrimaryTooAndBothComeBack) {
    clipboard.all_targets = true;
    clipboard.user_copies("earlier");
    clipboard.user_selects("selected earlier");
    keys->target = {platform::input::PasteChord::ShiftInsert, 42};
    ASSERT_TRUE(out("ls\npwd"));
    EXPECT_EQ(keys->events(), (std::vector<std::string>{"paste:Shift+Insert"}));
    EXPECT_EQ(pastes(), (std::vector<std::string>{"ls\npwd"}));
    EXPECT_EQ(pasted_primary, (std::vector<std::string>{"ls\npwd"}));
    settle();
    EXPECT_EQ(clipboard.text(), "earlier");
    EXPECT_EQ(clipboard.primary(), "selected earlier");

    ASSERT_TRUE(out("again\n"));
    clipboard.user_selects("a newer selection");
    settle();
    EXPECT_EQ(clipboard.text(), "earlier");
    EXPECT_EQ(clipboard.primary(), "a newer selection");
}

// What the owner offered comes back target by target (a copied file, HTML without text); content
// that cannot be kept whole is not replaced by an empty clipboard.
TEST_F(TextOutputTest, EveryTargetComesBackOrTheOutputStays) {
    clipboard.all_targets = true;
    const std::map<std::string, std::string> file{{"text/uri-list", "file:///home/u/report.pdf\r\n"},
                                                  {"x-special/gnome-copied-files", "copy\nfile:///home/u/report.pdf"}};
    const std::map<std::string, std::string> html{{"text/html", "<b>bold</b>"}};
    for (const auto & offered : {file, html}) {
        clipboard.user_copies_targets(offered);
        ASSERT_TRUE(out("a\nb"));
        settle();
        EXPECT_EQ(clipboard.others(), offered);
        EXPECT_FALSE(clipboard.text());
    }
    clipboard.user_copies_targets(html);
    clipboard.fail_save = "读取格式 text/html 失败";
    ASSERT_TRUE(out("kept\nhere"));
    settle();
    EXPECT_EQ(clipboard.text(), "kept\nhere");
}

// Where the clipboard counts the focused client's requests, a paste it never asked for fails: the
// text stays in the clipboard for a paste by hand, and neither a restore nor the Enter follows.
TEST_F(TextOutputTest, APasteTheTargetNeverTookFails) {
    clipboard.count_requests = true;
    clipboard.user_copies("earlier");
    keys->target = {platform::input::PasteChord::CtrlV, 7};
    ASSERT_TRUE(out("taken\n"));  // it asks: done as usual
    settle();
    EXPECT_EQ(clipboard.text(), "earlier");

    target_takes = false;
    auto r = out("not taken\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "粘贴未被目标窗口接收（100 毫秒内没有读取剪贴板），文本已保留在剪贴板");
    EXPECT_EQ(keys->events().back(), "paste");  // no Enter after it
    EXPECT_EQ(waiting_restores(), 1u);          // only the first paste's
    EXPECT_EQ(clipboard.text(), "not taken");
}

}  // namespace

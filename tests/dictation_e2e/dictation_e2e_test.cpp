// The first dictation end to end: the real quorvel program with a fresh home and stand-in models in
// its store, on a private X desktop (see dictation_fixture.h). Keys go in through XTest; the text
// comes out in another program's text view.
#include "dictation_fixture.h"

namespace dictation_e2e {
namespace {

// One program run for the Alt+Left hotkey: hold mode, then toggle mode with the output muted while
// recording (both modes are read from the settings file at each key event), then a microphone that
// goes away in the middle of a recording.
TEST_F(Dictation, AltLeftHoldAndToggleModesMuteAndAMicrophoneThatGoesAway) {
    write_settings({{"force_clipboard_input", false}});
    ASSERT_NO_FATAL_FAILURE(start_app());

    hotkey(true);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=1"); })) << log();
    speak();
    hotkey(false);
    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText; }))
        << "typed: " << target_->text() << "\nkeys the target saw:\n" << target_->keys() << log();
    EXPECT_TRUE(eventually([&] { return has_log("[文本输出] 文本输出完成（direct input）"); })) << log();
    // The hotkey's own keys stayed with the grab: the target saw no Left arrow.
    EXPECT_EQ(target_->keys().find("press Left"), std::string::npos) << target_->keys();

    write_settings({{"recording_hotkey", "alt+ArrowLeft"}, {"hold_to_record", false}, {"mute_on_recording", true},
                    {"force_clipboard_input", false}});
    ASSERT_NE(sink_mute().find("no"), std::string::npos) << sink_mute();
    std::this_thread::sleep_for(300ms);  // past the press gate's interval
    hotkey(true);
    hotkey(false);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=2"); })) << log();
    EXPECT_TRUE(eventually([&] { return sink_mute().find("yes") != std::string::npos; })) << sink_mute();
    speak();
    hotkey(true);
    hotkey(false);
    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText + kSpokenText; }))
        << "typed: " << target_->text() << "\nkeys the target saw:\n" << target_->keys() << log();
    EXPECT_TRUE(eventually([&] { return sink_mute().find("no") != std::string::npos; })) << sink_mute();
    EXPECT_TRUE(eventually([&] { return count_log("[Toggle模式] 快捷键触发: alt+ArrowLeft") == 2; })) << log();

    write_settings({{"recording_hotkey", "alt+ArrowLeft"}, {"force_clipboard_input", false}});
    std::this_thread::sleep_for(300ms);
    hotkey(true);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=3"); })) << log();
    mic_->say(speech_);
    std::this_thread::sleep_for(700ms);
    ASSERT_TRUE(pulse_->pactl({"unload-module", "module-pipe-source"}));
    EXPECT_TRUE(eventually([&] { return has_log("录音硬故障，session_id=3, reason=StreamError"); })) << log();
    hotkey(false);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(target_->text(), kSpokenText + kSpokenText) << "text typed after a device error";
    EXPECT_FALSE(has_log("queue=transcribe seq=3 event=enqueued")) << log();
}

// A single right Alt key goes through the input monitor (X RECORD); a text with a line break is
// pasted, and the user's clipboard comes back a second later.
TEST_F(Dictation, RightAltThroughTheInputMonitorPastesAMultiLineText) {
    write_settings({{"recording_hotkey", "AltRight"}, {"force_clipboard_input", false}});
    // The replacement dictionary turns the recognised text into two lines.
    std::ofstream(data_ / "postprocess.json") << R"({"replace_map": {"世界": "世界\n第二行"}})";
    ASSERT_NO_FATAL_FAILURE(start_app());
    ASSERT_TRUE(eventually([&] { return has_log("[InputMonitor] X11 输入监听已刷新: option=true, routes=1"); })) << log();
    ASSERT_EQ(run({"timeout", "5", "xclip", "-i", "-selection", "clipboard"}, "the user's earlier text", false).code, 0);
    ASSERT_TRUE(eventually([] { return clipboard_text() == "the user's earlier text"; }));

    key(XK_Alt_R, true);
    ASSERT_TRUE(eventually([&] { return has_log("音频采集已启动（传统模式），session_id=1"); })) << log();
    speak();
    key(XK_Alt_R, false);

    EXPECT_TRUE(eventually([&] { return target_->text() == kSpokenText + "\n第二行"; }))
        << "typed: " << target_->text() << "\nkeys the target saw:\n" << target_->keys() << log();
    EXPECT_TRUE(eventually([&] { return has_log("[文本输出] 检测到文本包含换行，将使用剪贴板粘贴链路"); })) << log();
    EXPECT_TRUE(eventually([] { return clipboard_text() == "the user's earlier text"; })) << clipboard_text();
    // The monitor swallowed the key: the focused window never saw it.
    EXPECT_EQ(target_->keys().find("Alt_R"), std::string::npos) << target_->keys();
}

}  // namespace
}  // namespace dictation_e2e

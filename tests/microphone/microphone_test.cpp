/*
 * Checks the microphone resolver, the list of inputs and the list command against an in-memory
 * audio host, so no sound hardware is needed. Most tests fill a fresh host with the same five
 * devices, pick the default by device id, and compare the returned device, list or exact error
 * text. Selection works by name while the default works by id, and the two "USB Mic" entries exist
 * to test where those meet. The last two tests go through the command instead, with a runtime and
 * a time limit, and look at its JSON answer.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "microphone/microphone.h"
#include "platform/audio/fake_audio_host.h"
#include "call_row.h"
#include "eventually.h"
#include "test_scratch.h"

using namespace quorvel;
using namespace quorvel::microphone;
using platform::audio::FakeAudioHost;
using platform::audio::FakeDevice;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

namespace {

// Two devices called "USB Mic" (the default is "built-in"'s twin), an output-only device, and a
// device whose name cannot be read.
void add_standard_devices(FakeAudioHost & host) {
    // The order of these calls is part of the fixture: "a" comes before its twin "c", so it is the
    // one found by name when the default does not settle the matter, and "USB Mic" comes before
    // "Headset" in a list without a usable default.
    host.add({.id = "a", .name = std::string("USB Mic"), .config = StreamConfig{44100, 1, SampleFormat::I16}});
    host.add({.id = "out", .name = std::string("Speakers"), .input = false});
    host.add({.id = "b", .name = std::string("Headset"), .config = StreamConfig{16000, 1, SampleFormat::F32}});
    host.add({.id = "broken", .name = std::unexpected(std::string("no name"))});
    host.add({.id = "c", .name = std::string("USB Mic"), .config = StreamConfig{48000, 2, SampleFormat::F32}});
}

// The resolver takes the selection through a callback. The lambda holds its own copy, so the
// temporary resolver does not depend on the argument.
std::expected<ResolvedMicrophone, std::string> resolve(FakeAudioHost & host, std::optional<std::string> selected) {
    return MicrophoneResolver(host, [selected] { return selected; }).resolve();
}

}  // namespace

TEST(MicrophoneResolve, SelectionAndDefaultRules) {
    struct Case {
        const char * what;
        std::optional<std::string> default_id;
        std::optional<std::string> selected;
        std::string want_device;  // empty: expect the error
        std::string want;         // name, or error text
    };
    // The first two rows differ only in the default. With default "b", the name "USB Mic" matches
    // "a" and "c" and gives "a", the earlier one; with default "c" the same name gives "c". A
    // selection that matches nothing is an error even though a default exists.
    const Case cases[] = {
        {"selected name wins over default", "b", "USB Mic", "a", "USB Mic"},
        {"default wins a tie of names", "c", "USB Mic", "c", "USB Mic"},
        {"no fallback on a miss", "b", "Nope", "", "选择的麦克风不存在或已断开: Nope"},
        {"letter case matters", "b", "usb mic", "", "选择的麦克风不存在或已断开: usb mic"},
        {"output-only never matches", "b", "Speakers", "", "选择的麦克风不存在或已断开: Speakers"},
        {"no selection uses default", "b", std::nullopt, "b", "Headset"},
        {"no selection, no default", std::nullopt, std::nullopt, "", "系统没有默认音频输入设备"},
        {"selection without a default", std::nullopt, "Headset", "b", "Headset"},
    };
    for (const auto & c : cases) {
        // ASSERT leaves the whole test, not just this round of the loop, so the trace is what
        // tells which row ended it.
        SCOPED_TRACE(c.what);
        // A new host for each row keeps one row's default from reaching the next.
        FakeAudioHost host;
        add_standard_devices(host);
        host.set_default(c.default_id);
        auto r = resolve(host, c.selected);
        if (c.want_device.empty()) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.want);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->device.id, c.want_device);
            EXPECT_EQ(r->name, c.want);
        }
    }
}

TEST(MicrophoneResolve, CarriesTheDeviceDefaultConfiguration) {
    FakeAudioHost host;
    add_standard_devices(host);
    auto r = resolve(host, "Headset");
    ASSERT_TRUE(r);
    // 16000 Hz belongs to "b" alone, so values taken from another device would show here.
    EXPECT_EQ(r->config.sample_rate, 16000u);
    EXPECT_EQ(r->config.channels, 1);
    EXPECT_EQ(r->config.sample_format, SampleFormat::F32);
}

TEST(MicrophoneResolve, ConfigurationFailureNamesDeviceAndCause) {
    FakeAudioHost host;
    add_standard_devices(host);
    // Only the configuration is replaced by an error. The name stays readable, which is why the
    // message can still say "Headset".
    host.device("b").config = std::unexpected(std::string(platform::audio::kDeviceNotAvailable));
    auto r = resolve(host, "Headset");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "获取麦克风配置失败(Headset): The requested device is no longer available. For example, it has been unplugged.");
}

TEST(MicrophoneResolve, UnreadableDefaultNameUsesSubstituteAndLogsIt) {
    const auto dir = quorvel::test::scratch_dir("substitute");
    logging::init({.dir = dir, .to_stdout = false});

    FakeAudioHost host;
    add_standard_devices(host);
    host.set_default("broken");
    auto r = resolve(host, std::nullopt);
    // Logging is shut down before the file is read, and before an ASSERT can leave the test with
    // the logger still running for later tests.
    logging::shutdown();

    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->name, "系统默认麦克风");
    EXPECT_EQ(r->device.id, "broken");
    std::ifstream in(dir / "quorvel.log");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("[quorvel_lib::microphone][INFO] [Microphone] 本次解析设备: 系统默认麦克风"), std::string::npos)
        << text.str();
}

TEST(MicrophoneList, DefaultFirstNamesOnceInputsOnly) {
    FakeAudioHost host;
    add_standard_devices(host);
    host.set_default("b");
    auto list = list_available_microphones(host);
    ASSERT_TRUE(list);
    // "Headset" moves from third place to the front as the default. The two "USB Mic" devices give
    // one entry, and the output-only and unreadable devices give none.
    const std::vector<AvailableMicrophoneInfo> want = {{"Headset", true}, {"USB Mic", false}};
    EXPECT_EQ(*list, want);
}

TEST(MicrophoneList, DefaultSharingANameIsMarkedOnce) {
    FakeAudioHost host;
    add_standard_devices(host);
    host.set_default("c");
    auto list = list_available_microphones(host);
    ASSERT_TRUE(list);
    // The default is the later twin, yet the single shared entry is both marked and placed first.
    const std::vector<AvailableMicrophoneInfo> want = {{"USB Mic", true}, {"Headset", false}};
    EXPECT_EQ(*list, want);
}

TEST(MicrophoneList, UnreadableDefaultIsNeitherFirstNorMarked) {
    FakeAudioHost host;
    add_standard_devices(host);
    host.set_default("broken");
    auto list = list_available_microphones(host);
    ASSERT_TRUE(list);
    // With no readable default to put in front, the entries keep the host's order.
    const std::vector<AvailableMicrophoneInfo> want = {{"USB Mic", false}, {"Headset", false}};
    EXPECT_EQ(*list, want);
}

TEST(MicrophoneList, ListingFailureDropsEverything) {
    FakeAudioHost host;
    add_standard_devices(host);
    host.set_default("b");
    // Devices and a default are in place, so the test shows that a failed listing gives no partial
    // list, not even the default alone.
    host.fail_listing(platform::audio::backend_error("boom"));
    auto list = list_available_microphones(host);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "枚举麦克风失败: A backend-specific error has occurred: boom");
}

TEST(MicrophoneList, CommandAnswersJsonArray) {
    FakeAudioHost host;
    runtime::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    runtime::LimitedCalls calls(rt, std::chrono::milliseconds(5000));
    // The command is built before the host has devices. Each call reads the host as it is at that
    // moment, so the steps below change the host and call again.
    auto cmds = microphone_commands(host, calls);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "list_available_microphones");
    EXPECT_EQ(cmds[0].mode, ipc::Mode::Async);
    auto call = [&] { return quorvel::testing::call_row(cmds[0], nlohmann::json::object(), rt); };

    host.add({.id = "out", .name = std::string("Speakers"), .input = false});
    auto empty = call();
    ASSERT_TRUE(empty);
    // No inputs is a success with an empty array, not a failure.
    EXPECT_EQ(*empty, nlohmann::json::array());

    host.add({.id = "m", .name = std::string("Mic")});
    host.set_default("m");
    auto one = call();
    ASSERT_TRUE(one);
    EXPECT_EQ(one->dump(), R"([{"name":"Mic","isDefault":true}])");  // the members in their declared order

    host.fail_listing(std::string("x"));
    auto failed = call();
    ASSERT_FALSE(failed);
    EXPECT_EQ(ipc::failure_to_json(failed.error()), "枚举麦克风失败: x");
}

// A sound server that stops answering: the list answers with the no-answer text at the limit
// instead of waiting with it, and answers again once the server does.
TEST(MicrophoneList, AHungServerIsAnsweredAtTheLimit) {
    FakeAudioHost host;
    host.add({.id = "m", .name = std::string("Mic")});
    // Declared after the host, so the runtime and the limited calls are destroyed before the host
    // that a late listing may still be using.
    runtime::Runtime rt({.io_threads = 1, .blocking_threads = 2});
    runtime::LimitedCalls calls(rt, std::chrono::milliseconds(100));
    auto cmds = microphone_commands(host, calls);
    host.hold(true);
    auto hung = quorvel::testing::call_row(cmds[0], nlohmann::json::object(), rt);
    ASSERT_FALSE(hung);
    EXPECT_EQ(ipc::failure_to_json(hung.error()), "枚举麦克风失败: 声音服务器在 100 毫秒内没有应答");
    host.hold(false);
    // The answer came at the limit, but the held listing was still running. Waiting until no call
    // is late lets it end before the next one starts.
    ASSERT_TRUE(test::eventually([&] { return calls.late() == 0; }));
    auto again = quorvel::testing::call_row(cmds[0], nlohmann::json::object(), rt);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 1u);
}

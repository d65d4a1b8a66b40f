#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "settings_fixture.h"

namespace quorvel::settings {
namespace {

using namespace quorvel::app::testing;
using nlohmann::json;

// Eight threads change eight different settings at once; every last value must reach the file,
// the effective settings and the mirrors.
TEST(SettingsConcurrency, ConcurrentSettersLoseNoUpdate) {
    Core core(test_dir());
    struct Setter {
        const char * command;
        const char * key;
        bool final_value;  // the opposite of the default, so a lost write shows
    };
    const std::vector<Setter> setters = {
        {"set_force_clipboard_input_setting", "force_clipboard_input", false},
        {"set_convert_chinese_numbers_setting", "convert_chinese_number", false},
        {"set_keep_output_in_clipboard_setting", "keep_output_in_clipboard", true},
        {"set_output_traditional_chinese_setting", "output_traditional_chinese", true},
        {"set_mute_on_recording", "mute_on_recording", true},
        {"set_floating_ball_enabled", "floating_ball_enabled", false},
        {"set_filter_filler_words_setting", "filter_filler_words", true},
        {"set_dataset_settings", "save_dataset", true},
    };
    constexpr int kRounds = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto & s : setters) {
        threads.emplace_back([&, s] {
            for (int k = 0; k < kRounds; ++k) {
                // Alternate, ending on the final value.
                const bool v = ((kRounds - 1 - k) % 2 == 0) ? s.final_value : !s.final_value;
                const json args = std::string(s.command) == "set_dataset_settings"
                                      ? json{{"payload", {{"save_dataset", v}}}}
                                      : json{{"enabled", v}};
                if (!core.call(s.command, args)) ++failures;
            }
        });
    }
    for (auto & t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    const json file = core.file();
    for (const auto & s : setters) EXPECT_EQ(file[s.key], s.final_value) << s.key;

    const auto effective = core.state.system_settings.get();
    EXPECT_EQ(effective, preference_from(parse_ui_settings(file.dump()).value()));
    EXPECT_EQ(core.state.convert_chinese_number.get(), false);
    EXPECT_EQ(core.state.filter_filler_words.get(), true);
    EXPECT_EQ(core.state.save_dataset.get(), true);

    const auto total = setters.size() * kRounds;
    EXPECT_EQ(core.state.settings_snapshot_version.load(), total);
    const auto updates = core.updates();
    ASSERT_EQ(updates.size(), total);
    std::set<std::uint64_t> versions;
    for (const auto & u : updates) versions.insert(u["snapshot_version"].get<std::uint64_t>());
    EXPECT_EQ(versions.size(), total) << "every refresh has its own version";
    EXPECT_TRUE(backups_of(core.dir / "data" / "ui_settings.json").empty()) << "no reader ever saw a torn file";
}

// Loads on many threads (the hotkey's, the commands') while saves go on: each load gives a record
// that was saved whole, and once the saves end every load gives the last one, never a kept older one.
TEST(SettingsConcurrency, LoadsDuringSavesGiveWholeRecordsAndEndOnTheLast) {
    const auto dir = test_dir();
    SettingsStore store{paths::DataDir(dir / "data")};
    std::atomic<bool> saving{true};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
            while (saving) {
                const auto s = store.load_ui_settings();
                if (s.mute_on_recording != s.save_dataset) ++torn;
            }
        });
    constexpr int kSaves = 200;
    for (int k = 1; k <= kSaves; ++k)
        ASSERT_TRUE(store.update_ui_settings([k](UiSettings & s) { s.mute_on_recording = s.save_dataset = k % 2 == 1; }));
    ASSERT_TRUE(store.update_ui_settings([](UiSettings & s) { s.dataset_dir = "last"; }));
    saving = false;
    for (auto & t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(store.load_ui_settings().dataset_dir, "last");
}

}  // namespace
}  // namespace quorvel::settings

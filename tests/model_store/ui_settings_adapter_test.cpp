/*
 * Moves the model store to another directory and checks that the choice reaches the settings file
 * and is used at the next start. UiSettingsAdapter links the two sides: ModelStore saves the new
 * directory through it, and init_from_settings later gets the directory it reads back.
 */
#include <gtest/gtest.h>

#include "model_store/ui_settings_adapter.h"
#include "support.h"

using namespace msupport;

namespace {

TEST(UiSettingsAdapter, AMoveIsRememberedAndChosenAtTheNextStart) {
    const auto root = scratch_dir();
    quorvel::settings::SettingsStore settings_store(quorvel::paths::DataDir(root / "data"));
    auto ui = quorvel::settings::UiSettings::defaults();
    ui.asr_model_type = "SenseVoiceSmall";
    ui.recording_hotkey = "Ctrl+Space";
    ASSERT_TRUE(settings_store.save_ui_settings(ui).has_value());

    UiSettingsAdapter settings(settings_store);
    ModelLocation location;
    location.set_base_dir(root / "old");
    Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    ModelStore ms(small_catalog(), location, settings,
                  quorvel::events::Events(std::make_shared<quorvel::events::RecordingSink>()), [] { return false; },
                  idle_launcher(), rt);
    put_complete(root / "old", spec_named(small_catalog(), "rec"));
    put_complete(root / "old", spec_named(small_catalog(), "vad"));
    EXPECT_FALSE(ms.selected_model_needs_download());  // SenseVoice: rec + vad

    // The leading blanks must not reach the settings: the saved value is compared with the bare
    // path.
    const auto moved = await_on(rt, ms.set_model_store_dir("  " + (root / "new").string()));
    ASSERT_TRUE(moved.has_value()) << moved.error();
    const auto saved = settings_store.load_ui_settings();
    EXPECT_EQ(saved.model_cache_dir, (root / "new").string());
    EXPECT_EQ(saved.recording_hotkey, "Ctrl+Space");  // the rest of the file is kept

    // An empty location plays the next start. It has no tie to the moved store except the saved
    // setting, so ending up at "new" proves the setting was used.
    ModelLocation next_start;
    init_from_settings(next_start, small_catalog(), settings.model_cache_dir(),
                       PlatformDirs{root / "data", std::nullopt, std::nullopt});
    EXPECT_EQ(next_start.base_dir().value(), root / "new");
}

}  // namespace

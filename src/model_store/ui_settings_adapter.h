#pragma once
// The store's view of ui_settings.json over the settings store. Header-only so the model
// store itself does not link the settings library; the app, which links both, wires it.
#include "settings/settings_store.h"
#include "model_store/model_store.h"

namespace quorvel::model_store {

class UiSettingsAdapter final : public StoreSettings {
public:
    explicit UiSettingsAdapter(settings::SettingsStore & store) : store_(store) {}

    std::string asr_model_type() const override { return store_.load_ui_settings().asr_model_type; }
    std::optional<std::string> model_cache_dir() const override { return store_.load_ui_settings().model_cache_dir; }
    std::expected<void, std::string> save_model_cache_dir(const std::string & shown) override {
        auto r = store_.update_ui_settings([&](settings::UiSettings & s) { s.model_cache_dir = shown; });
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    settings::SettingsStore & store_;
};

}  // namespace quorvel::model_store

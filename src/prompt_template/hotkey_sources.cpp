/*
 * Two thin adapters let the hotkey code reach templates through its own interfaces: one lists the
 * stored shortcuts, the other passes start, stop and toggle on to the handlers with their outcome
 * returned unchanged. Neither keeps any state beyond a reference.
 */
#include "prompt_template/hotkey_sources.h"

namespace quorvel::prompt_template {

namespace {

class Catalog final : public hotkey::TemplateShortcutCatalog {
public:
    explicit Catalog(PromptTemplateService & templates) : templates_(templates) {}
    // There are three results to tell apart: an error when the listing fails, an empty optional
    // while the database is closed, and a list, possibly with no entries, once it is open.
    std::expected<std::optional<std::vector<hotkey::TemplateShortcutEntry>>, std::string> list_all() override {
        // Before setup opened the database there are no templates yet, which is not a failure.
        if (!templates_.database_open()) return std::optional<std::vector<hotkey::TemplateShortcutEntry>>{};
        auto all = templates_.list_all();
        if (!all) return std::unexpected(all.error());
        std::vector<hotkey::TemplateShortcutEntry> out;
        out.reserve(all->size());
        // The strings are moved out, so the elements of all must not be read after this loop.
        for (auto & t : *all) out.push_back({std::move(t.id), std::move(t.name), std::move(t.shortcut)});
        return std::optional(std::move(out));
    }

private:
    PromptTemplateService & templates_;
};

class Actions final : public hotkey::TemplateShortcutActions {
public:
    explicit Actions(TemplateShortcutHandlers & handlers) : handlers_(handlers) {}
    hotkey::HotkeyActions::Outcome template_start(std::string id, std::string shortcut) override {
        return handlers_.handle_template_shortcut_start(std::move(id), std::move(shortcut));
    }
    hotkey::HotkeyActions::Outcome template_stop(std::string id, std::string shortcut) override {
        return handlers_.handle_template_shortcut_stop(std::move(id), std::move(shortcut));
    }
    hotkey::HotkeyActions::Outcome template_toggle(std::string id, std::string shortcut) override {
        return handlers_.handle_template_shortcut_toggle(std::move(id), std::move(shortcut));
    }

private:
    TemplateShortcutHandlers & handlers_;
};

}  // namespace

// The shared pointer owns only the adapter, so templates must outlive every copy of it.
std::shared_ptr<hotkey::TemplateShortcutCatalog> shortcut_catalog(PromptTemplateService & templates) {
    return std::make_shared<Catalog>(templates);
}

// The same lifetime rule holds for handlers.
std::shared_ptr<hotkey::TemplateShortcutActions> shortcut_actions(TemplateShortcutHandlers & handlers) {
    return std::make_shared<Actions>(handlers);
}

}  // namespace quorvel::prompt_template

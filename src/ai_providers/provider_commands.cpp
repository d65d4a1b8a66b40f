/*
 * Exposes the provider catalogue to the front end as a table of synchronous commands. Each handler
 * checks its arguments first, then makes one catalogue call and turns the outcome into JSON or a
 * text failure. The handlers keep no state of their own; they share the one catalogue, which does
 * the locking for changes.
 */
#include "ai_providers/provider_commands.h"

namespace quorvel::ai_providers {

namespace {

using nlohmann::json;
using ipc::Args;
using ipc::Result;
using ipc::text_failure;

// Fetches the raw JSON, then converts it with `read`. The two failures differ: one comes from
// fetching the argument, the other wraps the converter's message through Args::invalid together
// with the key.
template <class T, class Read>
std::expected<T, std::string> record_arg(const Args & a, std::string_view key, Read read) {
    auto raw = a.required<json>(key);
    if (!raw) return std::unexpected(raw.error());
    auto record = read(*raw);
    if (!record) return std::unexpected(a.invalid(key, record.error()));
    return std::move(*record);
}

}  // namespace

std::vector<ipc::CommandSpec> provider_commands(ProviderCatalog & catalogue) {
    // The handlers copy this pointer, so the catalogue must outlive the returned rows.
    ProviderCatalog * c = &catalogue;
    std::vector<ipc::CommandSpec> rows;
    rows.push_back(ipc::sync_command("list_providers", [c](const json &) -> Result {
        // Starting from an explicit array makes an empty catalogue come out as [] and not null.
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto & p : c->load_ai_providers().providers) out.push_back(to_ipc_json(p));
        return out;  // members in their declared order
    }));
    rows.push_back(ipc::sync_command("add_provider", [c](const json & args) -> Result {
        auto p = record_arg<Provider>(Args("add_provider", args), "provider", provider_from_json);
        if (!p) return text_failure(p.error());
        auto stored = c->add_provider(std::move(*p));
        if (!stored) return text_failure(stored.error());
        // The answer is the record the catalogue returned, not the one the page sent, so the page
        // should go on with this one.
        return to_ipc_json(*stored);
    }));
    rows.push_back(ipc::sync_command("update_provider", [c](const json & args) -> Result {
        auto p = record_arg<Provider>(Args("update_provider", args), "provider", provider_from_json);
        if (!p) return text_failure(p.error());
        auto stored = c->update_provider(std::move(*p));
        if (!stored) return text_failure(stored.error());
        return to_ipc_json(*stored);
    }));
    rows.push_back(ipc::sync_command("delete_provider", [c](const json & args) -> Result {
        auto id = Args("delete_provider", args).required<std::string>("providerId");
        if (!id) return text_failure(id.error());
        if (auto r = c->delete_provider(*id); !r) return text_failure(r.error());
        // A deletion has no record to return, so success is a JSON null.
        return json(nullptr);
    }));
    rows.push_back(ipc::sync_command("add_model", [c](const json & args) -> Result {
        const Args a("add_model", args);
        auto id = a.required<std::string>("providerId");
        // The provider id is checked before the model, so when both are bad the caller hears about
        // the id.
        if (!id) return text_failure(id.error());
        auto m = record_arg<Model>(a, "model", model_from_json);
        if (!m) return text_failure(m.error());
        auto stored = c->add_model(*id, std::move(*m));
        if (!stored) return text_failure(stored.error());
        return to_ipc_json(*stored);
    }));
    rows.push_back(ipc::sync_command("delete_model", [c](const json & args) -> Result {
        const Args a("delete_model", args);
        auto provider = a.required<std::string>("providerId");
        if (!provider) return text_failure(provider.error());
        auto model = a.required<std::string>("modelId");
        if (!model) return text_failure(model.error());
        if (auto r = c->delete_model(*provider, *model); !r) return text_failure(r.error());
        return json(nullptr);
    }));
    return rows;
}

}  // namespace quorvel::ai_providers

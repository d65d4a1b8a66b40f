// The AI commands of the command table.
#include "ai_optimizer/ai_optimizer.h"

#include "logging/log.h"

namespace quorvel::ai_optimizer {

namespace {

using nlohmann::json;
using ipc::Args;
using ipc::Result;
using ipc::text_failure;

}  // namespace

// Builds a new set of rows at each call. The handlers capture `this`, so the optimizer has to
// outlive the rows it hands out. Arguments are read one by one, and the first that cannot be read
// ends the command with its own message, before any model is called or setting saved.
std::vector<ipc::CommandSpec> AiOptimizer::command_specs() {
    std::vector<ipc::CommandSpec> rows;
    rows.push_back(ipc::async_command("test_api_key", [this](json args) -> ipc::AsyncResult {
        const Args a("test_api_key", args);
        auto provider = a.required<std::string>("provider");
        if (!provider) co_return text_failure(provider.error());
        auto key = a.required<std::string>("apiKey");
        if (!key) co_return text_failure(key.error());
        auto model = a.required<std::string>("model");
        if (!model) co_return text_failure(model.error());
        // The key is wrapped in a Secret as it leaves the argument list; from here on it is not
        // handled as a plain string.
        auto r = co_await test_api_key(std::move(*provider), crypto_utils::Secret(std::move(*key)), std::move(*model));
        if (!r) co_return text_failure(r.error());
        co_return json(nullptr);
    }));
    rows.push_back(ipc::async_command("ai_summary", [this](json args) -> ipc::AsyncResult {
        const Args a("ai_summary", args);
        auto text = a.required<std::string>("text");
        if (!text) co_return text_failure(text.error());
        auto description = a.required<std::string>("description");
        if (!description) co_return text_failure(description.error());
        auto provider = a.required<std::string>("providerId");
        if (!provider) co_return text_failure(provider.error());
        auto model = a.required<std::string>("modelId");
        if (!model) co_return text_failure(model.error());
        auto r = co_await ai_summary(std::move(*text), std::move(*description), std::move(*provider), std::move(*model));
        if (!r) co_return text_failure(r.error());
        co_return json(*r);
    }));
    rows.push_back(ipc::sync_command("save_ai_settings_command", [this](const json & args) -> Result {
        static const logging::Logger log{"quorvel_lib::ai_optimizer::commands"};
        const Args a("save_ai_settings_command", args);
        auto raw = a.required<json>("settings");
        if (!raw) return text_failure(raw.error());
        // The local may share the namespace's name: a name before `::` is looked up among
        // namespaces and types only, so the variable does not hide it.
        auto settings = settings::ai_settings_from_json(*raw);
        // Two stages can fail: `required` only finds the JSON value, and the conversion then
        // checks its content. The conversion's error is reported against the "settings" argument.
        if (!settings) return text_failure(a.invalid("settings", settings.error()));
        if (auto r = d_.settings.save_ai_settings(*settings); !r) return text_failure(r.error());
        log.info("[AI设置] 配置已保存");
        return json(nullptr);
    }));
    return rows;
}

}  // namespace quorvel::ai_optimizer

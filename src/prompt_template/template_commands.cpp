/*
 * Serves the template commands: a row parses its JSON arguments if it takes any, hands the work to
 * one of the blocking methods on the runtime's pool and turns the outcome into JSON or a text
 * failure. Create and update first pass the shortcut through one shared check, so a bad one stops
 * them before the database is touched. Duplicates among templates are left to the service for
 * these two, while the validating command does that comparison itself. Once a row is stored,
 * failures to register a shortcut or refresh the monitor are logged and do not fail the command.
 */
#include "prompt_template/template_commands.h"

#include <fmt/format.h>

#include "hotkey/hotkey_binding.h"
#include "logging/log.h"

namespace quorvel::prompt_template {

namespace {

const logging::Logger template_commands_log{"quorvel_lib::prompt_template::commands"};

using nlohmann::json;
using ipc::Args;
using ipc::Result;
using ipc::text_failure;

}  // namespace

// An absent shortcut succeeds with an empty optional, so a template without one passes straight
// through. Otherwise the text is normalised first, because the platform test and the
// recording-hotkey test both get the normalised form, which is also what is returned.
std::expected<std::optional<std::string>, std::string> TemplateCommands::check_shortcut(
    const std::optional<std::string> & shortcut) {
    if (!shortcut) return std::optional<std::string>{};
    auto n = hotkey::normalize_hotkey_string(*shortcut);
    if (!n) return std::unexpected(n.error());
    if (auto r = d_.shortcuts.ensure_shortcut_platform_supported(*n); !r) return std::unexpected(r.error());
    auto conflict = d_.shortcuts.conflicts_with_recording_hotkey(*n);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict) return std::unexpected(fmt::format("快捷键 {} 已被录音快捷键占用", *n));
    return std::optional<std::string>(*n);
}

void TemplateCommands::refresh() {
    if (!d_.refresh_internal_hooks) return;
    // The database has already changed when this runs, so a failure is only logged; returning it
    // would report a stored change as failed.
    if (auto r = d_.refresh_internal_hooks(); !r) template_commands_log.warn("[模板命令] 刷新内部快捷键监听失败: {}", r.error());
}

std::expected<PromptTemplate, std::string> TemplateCommands::create_prompt_template(CreateTemplateRequest req) {
    auto shortcut = check_shortcut(req.shortcut);
    if (!shortcut) return std::unexpected(shortcut.error());
    req.shortcut = std::move(*shortcut);
    auto created = d_.templates.create(std::move(req));
    if (!created) return std::unexpected(created.error());
    // The row stays stored when registration fails: the caller still gets the template, with its
    // shortcut, and the log holds the reason.
    if (created->shortcut)
        if (auto r = d_.shortcuts.register_single_template_shortcut(*created); !r)
            template_commands_log.warn("[模板命令] 注册快捷键失败: {}", r.error());
    refresh();
    return created;
}

std::expected<PromptTemplate, std::string> TemplateCommands::update_prompt_template(UpdateTemplateRequest req) {
    auto shortcut = check_shortcut(req.shortcut);
    if (!shortcut) return std::unexpected(shortcut.error());
    req.shortcut = std::move(*shortcut);
    // Read before the update, which overwrites the shortcut; afterwards the old text needed for
    // unregistering would be gone.
    auto old = d_.templates.get_by_id(req.id);
    if (!old) return std::unexpected(old.error());
    const std::optional<std::string> old_shortcut = *old ? (*old)->shortcut : std::nullopt;
    auto updated = d_.templates.update(std::move(req));
    if (!updated) return std::unexpected(updated.error());
    // A change of name or content alone leaves both sides equal and the live registration
    // untouched. From one shortcut to another, the old is unregistered before the new is
    // registered; from or to none, only one half runs.
    if (old_shortcut != updated->shortcut) {
        if (old_shortcut)
            if (auto r = d_.shortcuts.unregister_shortcut(*old_shortcut); !r) template_commands_log.warn("[模板命令] 注销旧快捷键失败: {}", r.error());
        if (updated->shortcut)
            if (auto r = d_.shortcuts.register_single_template_shortcut(*updated); !r)
                template_commands_log.warn("[模板命令] 注册新快捷键失败: {}", r.error());
    }
    refresh();
    return updated;
}

std::expected<void, std::string> TemplateCommands::delete_prompt_template(const std::string & id) {
    auto found = d_.templates.get_by_id(id);
    if (!found) return std::unexpected(found.error());
    // An unknown id holds no template here, skips this step and gets its error from `delete_`.
    if (*found && (*found)->shortcut)
        if (auto r = d_.shortcuts.unregister_shortcut(*(*found)->shortcut); !r) template_commands_log.warn("[模板命令] 注销快捷键失败: {}", r.error());
    if (auto r = d_.templates.delete_(id); !r) return r;
    refresh();
    return {};
}

std::expected<bool, std::string> TemplateCommands::validate_prompt_shortcut(const std::string & shortcut,
                                                                           const std::optional<std::string> & exclude_id) {
    auto n = hotkey::normalize_hotkey_string(shortcut);
    if (!n) return std::unexpected(n.error());
    // An unsupported shortcut is an answer, false, and not an error; text that cannot be
    // normalised, or a failed lookup, is an error.
    if (!d_.shortcuts.ensure_shortcut_platform_supported(*n)) return false;
    auto conflict = d_.shortcuts.conflicts_with_recording_hotkey(*n);
    if (!conflict) return std::unexpected(conflict.error());
    if (*conflict) return false;
    auto all = d_.templates.list_all();
    if (!all) return std::unexpected(all.error());
    for (const auto & t : *all) {
        // Skipping the excluded template lets an edit keep its own shortcut: if template A holds
        // it, validating with A's id passes this loop, while validating for another id gives
        // false.
        if (!t.shortcut || (exclude_id && t.id == *exclude_id)) continue;
        auto other = hotkey::normalize_hotkey_string(*t.shortcut);
        // Stored text that does not normalise is compared as it stands, so one odd row cannot fail
        // the whole check.
        if ((other ? *other : *t.shortcut) == *n) return false;
    }
    return true;
}

// The rows capture `this`, so this object must outlive the returned specs and every call still
// being awaited.
std::vector<ipc::CommandSpec> TemplateCommands::specs() {
    std::vector<ipc::CommandSpec> rows;
    // The database can be locked by another program for seconds (its busy timeout): every row that
    // reads it runs on the blocking pool.
    rows.push_back(ipc::async_command("list_prompt_templates", [this](json) -> ipc::AsyncResult {
        auto list = [this] { return d_.templates.list_all(); };
        auto all = co_await d_.runtime.run_blocking(std::move(list));
        if (!all) co_return text_failure(all.error());
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const auto & t : *all) out.push_back(t.to_json());
        co_return out;  // members in their declared order
    }));
    rows.push_back(ipc::async_command("create_prompt_template", [this](json args) -> ipc::AsyncResult {
        const Args a("create_prompt_template", args);
        auto raw = a.required<json>("req");
        if (!raw) co_return text_failure(raw.error());
        auto req = create_request_from_json(*raw);
        if (!req) co_return text_failure(a.invalid("req", req.error()));
        // `mutable` lets the body move the request out of the closure; in a const closure the move
        // would turn into a copy.
        auto work = [this, r = std::move(*req)]() mutable { return create_prompt_template(std::move(r)); };
        auto created = co_await d_.runtime.run_blocking(std::move(work));
        if (!created) co_return text_failure(created.error());
        co_return created->to_json();
    }));
    rows.push_back(ipc::async_command("update_prompt_template", [this](json args) -> ipc::AsyncResult {
        const Args a("update_prompt_template", args);
        auto raw = a.required<json>("req");
        if (!raw) co_return text_failure(raw.error());
        auto req = update_request_from_json(*raw);
        if (!req) co_return text_failure(a.invalid("req", req.error()));
        auto work = [this, r = std::move(*req)]() mutable { return update_prompt_template(std::move(r)); };
        auto updated = co_await d_.runtime.run_blocking(std::move(work));
        if (!updated) co_return text_failure(updated.error());
        co_return updated->to_json();
    }));
    rows.push_back(ipc::async_command("delete_prompt_template", [this](json args) -> ipc::AsyncResult {
        auto id = Args("delete_prompt_template", args).required<std::string>("id");
        if (!id) co_return text_failure(id.error());
        auto work = [this, id = *id] { return delete_prompt_template(id); };
        auto r = co_await d_.runtime.run_blocking(std::move(work));
        if (!r) co_return text_failure(r.error());
        co_return json(nullptr);
    }));
    rows.push_back(ipc::async_command("validate_prompt_shortcut", [this](json args) -> ipc::AsyncResult {
        const Args a("validate_prompt_shortcut", args);
        auto shortcut = a.required<std::string>("shortcut");
        if (!shortcut) co_return text_failure(shortcut.error());
        auto exclude = a.optional_string("excludeId");
        if (!exclude) co_return text_failure(exclude.error());
        auto validate = [this, s = std::move(*shortcut), e = std::move(*exclude)] { return validate_prompt_shortcut(s, e); };
        auto ok = co_await d_.runtime.run_blocking(std::move(validate));
        if (!ok) co_return text_failure(ok.error());
        co_return json(*ok);
    }));
    return rows;
}

}  // namespace quorvel::prompt_template

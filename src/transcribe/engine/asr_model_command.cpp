/*
 * Builds the table of IPC commands that read and change the speech model, its acceleration and its
 * language. The setters are coroutines: they parse the arguments, check the value, then pass one
 * AsrChange to the service and turn its outcome into a command result. The getters are synchronous
 * and answer from the settings, the model store, the device list or the service. Handlers keep
 * references to the service and its dependencies, so both must outlive the returned rows.
 */
#include "transcribe/engine/asr_model_command.h"

#include <algorithm>

#include "asr_model_type/model_type_arg.h"

namespace quorvel::transcribe {
namespace {

using nlohmann::json;

std::expected<asr_model_type::AsrModelType, ipc::Failure> model_type_arg(const ipc::Args & args) {
    auto type = asr_model_type::read_model_type_arg(args);
    if (!type) return std::unexpected(type.error());
    return *type;
}

// A successful change has no payload and is answered with JSON null; a failure passes its command
// error on.
ipc::Result done(std::expected<void, error::CommandError> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return Json(nullptr);
}

}  // namespace

bool acceleration_allowed(std::string_view value, const std::vector<GgufGpuDevice> & devices) {
    if (value == "auto" || value == "cpu") return true;
    if (value.size() <= 3 || !value.starts_with("gpu:")) return false;
    // The rest after the four-character prefix must equal a listed id exactly: "gpu:0" passes only
    // if some device has the id "0". With an empty list no "gpu:" value passes.
    const auto key = value.substr(4);
    return std::ranges::any_of(devices, [&](const GgufGpuDevice & d) { return d.id == key; });
}

bool language_allowed(asr_model_type::AsrModelType type, std::string_view value) {
    // Accepted for every model, whether or not its language list contains it; other values must
    // match a list entry exactly.
    if (value == "auto") return true;
    const auto & list = asr_model_type::model_languages(type);
    return std::ranges::find(list, value) != list.end();
}

std::vector<ipc::CommandSpec> asr_model_command_specs(AsrModelService & service) {
    using ipc::Mode;
    auto & deps = service.deps();
    // An unset device callback counts as no devices, so "gpu:" values are refused while "auto" and
    // "cpu" still work. Handlers capture this lambda by value because the local is gone once the
    // table is returned.
    auto gpus = [&deps] { return deps.gpu_devices ? deps.gpu_devices() : std::vector<GgufGpuDevice>{}; };
    std::vector<ipc::CommandSpec> rows;

    // The arguments arrive by value, so they live in the coroutine frame and stay valid across the
    // co_await; a reference could dangle after the first suspension.
    rows.push_back(ipc::async_command("set_asr_model_type", [&service](json a) -> ipc::AsyncResult {
        ipc::Args args("set_asr_model_type", a);
        auto type = model_type_arg(args);
        if (!type) co_return std::unexpected(type.error());
        AsrChange change{AsrChange::ModelType{*type}};  // named: see the note on temporaries in ipc/command.h
        co_return done(co_await service.apply_asr_change(std::move(change)));
    }));
    // `service` and `gpus` are captures, which belong to the lambda object and not to the
    // coroutine frame, so that object must stay alive while a call is suspended.
    rows.push_back(ipc::async_command("set_gguf_acceleration", [&service, gpus](json a) -> ipc::AsyncResult {
        ipc::Args args("set_gguf_acceleration", a);
        auto value = args.required<std::string>("value");
        if (!value) co_return std::unexpected(value.error());
        // Only a "gpu:" value needs the device list (and the back-ends behind it, started on the
        // blocking pool).
        const bool gpu = value->size() > 3 && value->starts_with("gpu:");
        // Stays empty for other values, since acceleration_allowed settles "auto" and "cpu"
        // without the list and refuses the rest by their form.
        std::vector<GgufGpuDevice> devices;
        if (gpu) devices = co_await service.deps().runtime.run_blocking(gpus);
        if (!acceleration_allowed(*value, devices))
            co_return std::unexpected(error::validation_failed("请选择可用的硬件加速设备"));
        AsrChange change{AsrChange::Acceleration{*value}};
        co_return done(co_await service.apply_asr_change(std::move(change)));
    }));
    rows.push_back(ipc::async_command("set_asr_language", [&service](json a) -> ipc::AsyncResult {
        ipc::Args args("set_asr_language", a);
        // Read before the value, because the allowed languages depend on the model. It is the
        // model named in the call, which need not be the current one.
        auto type = model_type_arg(args);
        if (!type) co_return std::unexpected(type.error());
        auto value = args.required<std::string>("value");
        if (!value) co_return std::unexpected(value.error());
        if (!language_allowed(*type, *value)) co_return std::unexpected(error::validation_failed("请选择可用的识别语言"));
        AsrChange change{AsrChange::Language{*type, *value}};
        co_return done(co_await service.apply_asr_change(std::move(change)));
    }));
    // The language is stored per model type, so the caller has to name the model here too.
    rows.push_back({"get_asr_language", Mode::Sync, [&deps](const json & a) -> ipc::Result {
                        ipc::Args args("get_asr_language", a);
                        auto type = model_type_arg(args);
                        if (!type) return std::unexpected(type.error());
                        return json(deps.settings.load_ui_settings().asr_language(*type));
                    }});
    rows.push_back({"get_gguf_acceleration", Mode::Sync, [&deps](const json &) -> ipc::Result {
                        return json(deps.settings.load_ui_settings().gguf_acceleration);
                    }});
    rows.push_back({"get_gguf_gpu_devices", Mode::Sync, [gpus](const json &) -> ipc::Result {
                        // Starting from an array makes an empty device list come back as [] and
                        // not as null.
                        auto out = Json::array();
                        for (const auto & d : gpus()) out.push_back(d.to_json());
                        return out;
                    }});
    rows.push_back({"get_available_asr_models", Mode::Sync, [&deps](const json &) -> ipc::Result {
                        auto out = Json::array();
                        for (const auto & m : deps.store.available_models()) out.push_back(m.to_json());
                        return out;
                    }});
    rows.push_back({"get_current_asr_model_type", Mode::Sync, [&service](const json &) -> ipc::Result {
                        const auto t = service.get_current_asr_model_type();
                        // Null tells the caller that the service reports no current model type.
                        return t ? json(std::string(to_name(*t))) : json(nullptr);
                    }});
    rows.push_back({"get_asr_engine_status", Mode::Sync, [&service](const json &) -> ipc::Result {
                        return service.get_asr_engine_status();
                    }});
    return rows;
}

}  // namespace quorvel::transcribe

#include "model_store/commands.h"

#include <fmt/format.h>

namespace quorvel::model_store {
namespace {

using nlohmann::json;

std::expected<AsrModelType, std::string> model_type_arg(std::string_view command, const json & args) {
    ipc::Args a(command, args);
    auto name = a.required<std::string>("modelType");
    if (!name) return std::unexpected(name.error());
    if (auto t = transcribe::asr_model_type_from_name(*name)) return *t;
    return std::unexpected(a.invalid(
        "modelType", fmt::format("unknown variant `{}`, expected one of `ParaformerChinese`, `ParaformerEnglish`, "
                                 "`ParaformerChineseContextual`, `FunAsrNano`, `Qwen3Asr1_7B`, `SenseVoiceSmall`",
                                 *name)));
}

template <class T, class E> ipc::Result to_result(std::expected<T, E> r, auto && ok) {
    if (!r) return std::unexpected(ipc::Failure{std::move(r.error())});
    return ok(*r);
}

}  // namespace

std::vector<ipc::CommandSpec> commands(ModelStore & store) {
    using ipc::Mode;
    std::vector<ipc::CommandSpec> rows;
    rows.push_back({"download_model_by_type", Mode::Async, [&store](const json & args) -> ipc::Result {
                        auto type = model_type_arg("download_model_by_type", args);
                        if (!type) return std::unexpected(ipc::Failure{type.error()});
                        auto r = store.download_model_by_type(*type);
                        if (!r) return std::unexpected(ipc::Failure{r.error()});
                        return json(nullptr);
                    }});
    rows.push_back({"delete_asr_model", Mode::Async, [&store](const json & args) -> ipc::Result {
                        auto type = model_type_arg("delete_asr_model", args);
                        if (!type) return std::unexpected(ipc::Failure{type.error()});
                        auto r = store.delete_asr_model(*type);
                        if (!r) return std::unexpected(ipc::Failure{r.error()});
                        return json(nullptr);
                    }});
    rows.push_back({"set_model_store_dir", Mode::Async, [&store](const json & args) -> ipc::Result {
                        auto path = ipc::Args("set_model_store_dir", args).required<std::string>("path");
                        if (!path) return std::unexpected(ipc::Failure{path.error()});
                        return to_result(store.set_model_store_dir(*path),
                                         [](const StoreMoveResult & m) { return m.to_json(); });
                    }});
    rows.push_back({"get_model_store_dir", Mode::Sync, [&store](const json &) -> ipc::Result {
                        return to_result(store.get_model_store_dir(), [](const std::string & s) { return json(s); });
                    }});
    rows.push_back({"open_model_store_dir", Mode::Sync, [&store](const json &) -> ipc::Result {
                        auto r = store.open_model_store_dir();
                        if (!r) return std::unexpected(ipc::Failure{r.error()});
                        return json(nullptr);
                    }});
    rows.push_back({"selected_model_needs_download", Mode::Sync, [&store](const json &) -> ipc::Result {
                        return json(store.selected_model_needs_download());
                    }});
    return rows;
}

}  // namespace quorvel::model_store

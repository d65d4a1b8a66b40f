/*
 * Turns IPC requests into calls on one shared ModelStore and its answers into JSON or an
 * ipc::Failure. Handlers that read an argument check it first, so a bad one is answered before the
 * store is called. The three that change the store's models or location are coroutines and await
 * it; the others answer directly.
 */
#include "model_store/commands.h"

#include "asr_model_type/model_type_arg.h"

namespace quorvel::model_store {
namespace {

using nlohmann::json;

template <class T, class E> ipc::Result to_result(std::expected<T, E> r, auto && ok) {
    if (!r) return std::unexpected(ipc::Failure{std::move(r.error())});
    return ok(*r);
}

// Separate from to_result because dereferencing an expected<void, E> yields no value to hand to
// `ok`; success becomes JSON null.
ipc::Result null_or_failure(std::expected<void, error::CommandError> r) {
    if (!r) return std::unexpected(ipc::Failure{std::move(r.error())});
    return Json(nullptr);
}

}  // namespace

// The handlers keep a reference to `store`, so it must outlive the returned rows and any call
// still running.
std::vector<ipc::CommandSpec> commands(ModelStore & store) {
    std::vector<ipc::CommandSpec> rows;
    // `args` is taken by value so the coroutine frame owns it across suspension.
    rows.push_back(ipc::async_command("download_model_by_type", [&store](json args) -> ipc::AsyncResult {
        auto type = asr_model_type::read_model_type_arg(ipc::Args("download_model_by_type", args));
        if (!type) co_return std::unexpected(ipc::Failure{type.error()});
        co_return null_or_failure(co_await store.download_model_by_type(*type));
    }));
    rows.push_back(ipc::async_command("delete_asr_model", [&store](json args) -> ipc::AsyncResult {
        auto type = asr_model_type::read_model_type_arg(ipc::Args("delete_asr_model", args));
        if (!type) co_return std::unexpected(ipc::Failure{type.error()});
        co_return null_or_failure(co_await store.delete_asr_model(*type));
    }));
    rows.push_back(ipc::async_command("set_model_store_dir", [&store](json args) -> ipc::AsyncResult {
        auto path = ipc::Args("set_model_store_dir", args).required<std::string>("path");
        if (!path) co_return std::unexpected(ipc::Failure{path.error()});
        // `path` lives in the coroutine frame, so it stays valid until the awaited move ends.
        auto moved = co_await store.set_model_store_dir(*path);
        co_return to_result(std::move(moved), [](const StoreMoveResult & m) { return m.to_json(); });
    }));
    rows.push_back(ipc::sync_command("get_model_store_dir", [&store](const json &) -> ipc::Result {
        return to_result(store.get_model_store_dir(), [](const std::string & s) { return Json(s); });
    }));
    rows.push_back(ipc::sync_command("open_model_store_dir", [&store](const json &) -> ipc::Result {
        auto r = store.open_model_store_dir();
        if (!r) return std::unexpected(ipc::Failure{r.error()});
        return Json(nullptr);
    }));
    rows.push_back(ipc::sync_command("selected_model_needs_download", [&store](const json &) -> ipc::Result {
        // A plain answer with no failure branch, so it skips the helpers.
        return Json(store.selected_model_needs_download());
    }));
    return rows;
}

}  // namespace quorvel::model_store

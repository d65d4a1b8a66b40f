/*
 * Applies a user's choice of model, acceleration or language, from admission by the gate to the
 * saved setting. apply_asr_change runs reconfigure_asr as a detached coroutine, which takes the
 * switch lease, then the store lock, and either just saves the choice or swaps the engine and its
 * companions. runtime_state_ holds the status for the front end, while the gate keeps its own
 * ready flag, so a swap updates both. The gate is set before the lease goes back, and the final
 * publish of a swap gives back the lease and lock before it reads the task state.
 */
#include "transcribe/engine/asr_model_service.h"

#include <exception>

#include "logging/log.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger log{"quorvel_lib::transcribe::asr_model_command"};

using error::CommandError;
namespace rows = error::rows;

// Joins the lambdas into one callable, so std::visit picks the one that takes the alternative
// held. A new alternative in AsrChange without a lambda of its own does not compile.
template <class... F> struct Overloaded : F... {
    using F::operator()...;
};

// Both tests count: early in a switch the status is already Loading while loaded_model still names
// the old model.
bool loaded_and_ready(const AsrRuntimeState & s, asr_model_type::AsrModelType t) {
    return s.status == AsrStatus::Ready && s.loaded_model == t;
}

}  // namespace

Json GgufGpuDevice::to_json() const { return Json{{"id", id}, {"name", name}, {"totalVramMb", total_vram_mb}}; }

AsrModelService::AsrModelService(AsrServiceDeps deps) : deps_(std::move(deps)) {}

// An empty Release is skipped, so leases and locks stay held after this publish.
void AsrModelService::publish_runtime_state(const StatusUpdate & update) { publish_runtime_state_with_release(update, {}); }

void AsrModelService::publish_runtime_state_with_release(const StatusUpdate & update, const Release & release) {
    // The status is a map: its members in byte order of their names, `taskState` last among them.
    Json payload = runtime_state_.with([&](AsrRuntimeState & s) {
        // Update, count and snapshot share one hold of the status lock, so the payload matches its
        // revision. The event leaves after the lock, so a receiver orders events by revision, not
        // by arrival.
        update(s);
        ++s.revision;
        return s.snapshot();
    });
    if (release) release();
    payload["taskState"] = deps_.gate.task_snapshot().to_json();
    // The state is already changed and the leases returned by now, so a failed emit costs only
    // this event and does not break off the change.
    try {
        deps_.events.emit(AsrEngineStatus{std::move(payload)});
    } catch (...) {
    }
}

Json AsrModelService::get_asr_engine_status() const {
    // Copy under the status lock, take the gate only after it is released.
    Json payload = runtime_state_.get().snapshot();
    // The gate's snapshot carries a revision of its own inside taskState, counted apart from the
    // engine revision beside it.
    payload["taskState"] = deps_.gate.task_snapshot().to_json();
    return payload;
}

std::optional<asr_model_type::AsrModelType> AsrModelService::get_current_asr_model_type() const {
    // Empty between the release of the old engine and the end of a successful load, and after a
    // failed one.
    return runtime_state_.with([](const AsrRuntimeState & s) { return s.loaded_model; });
}

asio::awaitable<std::expected<void, CommandError>> AsrModelService::save(AsrChange change) {
    // The job owns its copy of the change, because it runs on another thread. Only the field of
    // the chosen kind is written; a language goes under its model type's name, so the other types
    // keep theirs.
    auto write = [this, change = std::move(change)] {
        return deps_.settings.update_ui_settings([&](settings::UiSettings & s) {
            std::visit(Overloaded{
                           [&](const AsrChange::ModelType & c) { s.asr_model_type = std::string(to_name(c.type)); },
                           [&](const AsrChange::Acceleration & c) { s.gguf_acceleration = c.value; },
                           [&](const AsrChange::Language & c) { s.asr_languages[std::string(to_name(c.type))] = c.value; },
                       },
                       change.what);
        });
    };
    auto saved = co_await deps_.runtime.run_blocking(std::move(write));
    if (!saved) {
        // The cause goes to the log, while the caller gets the general save_failed error.
        log.error("保存 ASR 设置失败: {}", saved.error());
        co_return std::unexpected(error::of(rows::save_failed));
    }
    co_return std::expected<void, CommandError>{};
}

asio::awaitable<std::expected<void, CommandError>> AsrModelService::apply_asr_change(AsrChange change) {
    std::string failure;
    try {
        // An exception from the change ends here as model_load_failed, so the caller has one form
        // of failure to handle.
        co_return co_await deps_.runtime.await_detached(reconfigure_asr(std::move(change)));
    } catch (const std::exception & e) {
        failure = e.what();
    } catch (...) {
        failure = "未知错误";
    }
    log.error("ASR 切换任务异常结束: {}", failure);
    co_return std::unexpected(error::of(rows::model_load_failed));
}

asio::awaitable<std::expected<void, CommandError>> AsrModelService::reconfigure_asr(AsrChange change) {
    using Result = std::expected<void, CommandError>;
    auto lease = deps_.gate.begin_switch();
    if (!lease) {
        // The refusal's text picks the key: kGateBusyText gives settings.model_switch_busy, and
        // the loading and exiting refusals share settings.model_loading, each with its own text.
        const auto & text = lease.error();
        co_return std::unexpected(error::with_message(
            0, text == kGateBusyText ? "settings.model_switch_busy" : "settings.model_loading", text));
    }
    // Only tried: a download, deletion or move of the store refuses the change at once.
    auto store_guard = deps_.store.store_lock().try_lock();
    if (!store_guard) co_return std::unexpected(error::of(rows::model_cache_busy));
    // The store is unlocked before the lease goes back. The other way round, a switch admitted at
    // once could still find the store locked and be refused with model_cache_busy. The lambda
    // refers to locals of this coroutine, so it must not outlive it.
    const Release release = [&] {
        store_guard->unlock();
        lease->release();
    };

    // A copy from before the first publish: the decisions below keep seeing the old loaded_model
    // after the state has been reset.
    const auto status = runtime_state_.get();
    const auto * as_type = std::get_if<AsrChange::ModelType>(&change.what);
    const auto * as_accel = std::get_if<AsrChange::Acceleration>(&change.what);
    const auto * as_lang = std::get_if<AsrChange::Language>(&change.what);
    // An acceleration or language change aims at the loaded model, or at the saved one when none
    // is loaded. After a failed load, for example, choosing a language for the saved model goes on
    // to load that model again.
    const asr_model_type::AsrModelType target = as_type ? as_type->type : status.loaded_model.value_or(status.saved_model);

    auto read_settings = [this] { return deps_.settings.load_ui_settings(); };
    const auto settings = co_await deps_.runtime.run_blocking(std::move(read_settings));
    // A choice that does not concern the target is only stored and the engine stays as it is:
    // acceleration for a model that is not GGUF, or the language of another model type.
    if (as_accel && !is_gguf(target)) co_return co_await save(change);
    if (as_lang && as_lang->type != target) co_return co_await save(change);

    // The new value comes from the change itself, since the settings read above still hold the old
    // one; saving waits until the load has succeeded.
    const std::string acceleration = as_accel ? as_accel->value : settings.gguf_acceleration;
    const std::string language = as_lang ? as_lang->value : settings.asr_language(target);

    // The engine already runs the chosen model, so no reload is needed. With A loaded and B saved,
    // as after a switch to A whose save failed, choosing A again only repeats the save; with A
    // saved as well, nothing is written or sent.
    if (as_type && loaded_and_ready(status, target)) {
        if (status.saved_model == target) co_return Result{};
        if (auto saved = co_await save(change); !saved) co_return saved;
        publish_runtime_state_with_release([&](AsrRuntimeState & s) { s.saved_model = target; }, release);
        co_return Result{};
    }

    // Checked before anything is torn down, so a model that is not ready leaves the running engine
    // and the published status untouched.
    if (!deps_.store.is_ready(target)) co_return std::unexpected(error::of(rows::model_not_ready));

    publish_runtime_state([&](AsrRuntimeState & s) {
        s.status = AsrStatus::Loading;
        s.target_model = target;
    });
    // The old engine is let go before the new one is loaded, and loaded_model is cleared only
    // after that. From here on a failure cannot fall back to the old model.
    co_await deps_.hotwords.release_engine_for_switch();
    deps_.gate.set_ready(false);
    publish_runtime_state([](AsrRuntimeState & s) { s.loaded_model.reset(); });

    // Each step runs only if those before it succeeded, and the first failure keeps its text
    // behind a prefix naming the engine. A model outside the Paraformer family skips punctuation
    // but still needs the VAD step; an empty maker is skipped.
    auto loaded = co_await deps_.engines.init_with_model(target, acceleration, language);
    if (!loaded) loaded = std::unexpected("ASR引擎加载失败: " + loaded.error());
    if (loaded && is_paraformer(target) && deps_.ensure_punctuation) {
        loaded = co_await ensure(deps_.ensure_punctuation);
        if (!loaded) loaded = std::unexpected("标点引擎加载失败: " + loaded.error());
    }
    if (loaded && deps_.ensure_vad) {
        loaded = co_await ensure(deps_.ensure_vad);
        if (!loaded) loaded = std::unexpected("VAD引擎加载失败: " + loaded.error());
    }
    // After a failed load the argument is false, so the punctuation engine is released then too.
    co_await release_unused(loaded && is_paraformer(target));

    if (loaded) {
        // The lease still holds the gate closed here, so new work is admitted only at the release
        // below, when ready is already set.
        deps_.gate.set_ready(true);
        // Saved only after the load, so a model that fails to load does not become the saved
        // choice. If the save fails, the new engine stays in use, saved_model keeps its old value
        // and the caller gets the save error.
        auto saved = co_await save(change);
        publish_runtime_state_with_release(
            [&](AsrRuntimeState & s) {
                s.status = AsrStatus::Ready;
                s.error_key.reset();
                s.error_message.reset();
                s.error_reason.reset();
                s.target_model.reset();
                s.loaded_model = target;
                if (as_type && saved) s.saved_model = target;
            },
            release);
        deps_.hotwords.schedule_reconcile("asr_switch");
        co_return saved;
    }

    log.error("切换 ASR 模型失败 {}: {}", to_name(target), loaded.error());
    // The recogniser may have loaded before a companion failed, so it is unloaded rather than left
    // half usable.
    co_await deps_.engines.unload();
    // The gate keeps the detailed reason and repeats it when it refuses work; the status and the
    // caller get the general model_load_failed.
    deps_.gate.set_unavailable(loaded.error());
    publish_runtime_state_with_release(
        [](AsrRuntimeState & s) {
            s.status = AsrStatus::Error;
            s.error_key = rows::model_load_failed.key;
            s.error_message = rows::model_load_failed.message;
            s.error_reason.reset();
            s.target_model.reset();
            s.loaded_model.reset();
        },
        release);
    co_return std::unexpected(error::of(rows::model_load_failed));
}

asio::awaitable<void> AsrModelService::release_unused(bool punctuation_in_use) {
    // The flag is captured by value for the pool thread. Freed memory is given back even when the
    // punctuation engine stays.
    auto release = [this, punctuation_in_use] {
        if (!punctuation_in_use && deps_.release_punctuation) deps_.release_punctuation();
        give_back_freed_memory();
    };
    try {
        co_await deps_.runtime.run_blocking(std::move(release));
    } catch (const std::exception & e) {  // the pool is gone: the exit frees everything anyway
        log.warn("释放未使用的模型内存失败: {}", e.what());
    }
}

asio::awaitable<std::expected<void, std::string>> AsrModelService::ensure(
    const std::function<std::expected<void, std::string>()> & make) {
    // A maker that throws is reported inside the job, as text: no exception object crosses threads.
    auto job = [&make]() -> std::expected<void, std::string> {
        try {
            return make();
        } catch (const std::bad_alloc &) {
            return std::unexpected(std::string("内存不足"));
        } catch (const std::exception & e) {
            return std::unexpected(std::string("ASR 加载任务失败: ") + e.what());
        } catch (...) {
            return std::unexpected(std::string("ASR 加载任务失败: 未知错误"));
        }
    };
    std::string failure;
    try {
        co_return co_await deps_.runtime.run_blocking(std::move(job));
    } catch (const std::exception & e) {  // the pool is gone
        failure = e.what();
    }
    co_return std::unexpected("ASR 加载任务失败: " + failure);
}

}  // namespace quorvel::transcribe

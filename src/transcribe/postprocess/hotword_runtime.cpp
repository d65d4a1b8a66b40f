/*
 * Brings the loaded contextual engine in line with the effective hotword list and skips the
 * encoder when nothing has changed since the last success. One reconciliation keeps the state lock
 * along its whole path: engine snapshot, list read, comparison with the record, application,
 * record update. Reading and applying run on the blocking pool, so the coroutine only waits for
 * them. Unloading for a model switch takes the same lock, so the two cannot interleave.
 */
#include "transcribe/postprocess/hotword_runtime.h"

#include <exception>

#include "logging/log.h"
#include "runtime/describe.h"
#include "transcribe/postprocess/hotword_list.h"

namespace quorvel::transcribe {
namespace {
const logging::Logger hotword_runtime_log{"quorvel_lib::transcribe::hotword_runtime"};

std::string describe(std::exception_ptr e) { return runtime::describe(std::move(e), "未知错误"); }
}  // namespace

HotwordRuntimeManager::HotwordRuntimeManager(HotwordEngineSource & engines, paths::PathResolver resolve,
                                             runtime::Runtime & runtime)
    : engines_(engines), resolve_(std::move(resolve)), runtime_(runtime) {}

bool HotwordRuntimeManager::already_applied(const std::optional<HotwordRuntimeState> & record, std::uint64_t generation,
                                            const std::vector<std::string> & hotwords) {
    // Both parts must match: a new engine generation needs the list again even if it is unchanged.
    // The vector comparison depends on order, so {a, b} after {b, a} counts as a change.
    return record && record->generation == generation && record->hotwords == hotwords;
}

std::optional<HotwordRuntimeState> HotwordRuntimeManager::record() const {
    std::lock_guard lock(record_mu_);
    return record_;
}

void HotwordRuntimeManager::schedule_reconcile(std::string reason) { runtime_.spawn_detached(reconcile_logged(std::move(reason))); }

// `reason` is taken by value so that it lives in the coroutine frame until the log call after the
// await.
asio::awaitable<void> HotwordRuntimeManager::reconcile_logged(std::string reason) {
    auto r = co_await reconcile_now();
    if (!r) hotword_runtime_log.warn("[HotwordRuntime] 收敛失败(reason={}): {}", reason, r.error());
}

asio::awaitable<std::expected<void, std::string>> HotwordRuntimeManager::reconcile_now() {
    auto lock = co_await state_lock_.async_lock();
    // Declared after `lock`, so the read handle goes first.
    auto engine = co_await engines_.snapshot();
    if (!engine) {
        hotword_runtime_log.debug("[HotwordRuntime] ASR 引擎尚未就绪，跳过本次收敛");
        co_return std::expected<void, std::string>{};
    }
    // Like a missing engine, a non-contextual one counts as success and leaves the record
    // untouched.
    if (!engine->contextual) co_return std::expected<void, std::string>{};

    // Jobs report a throw as text themselves: no exception object crosses threads.
    auto read = [resolve = resolve_]() -> std::expected<std::vector<std::string>, std::string> {
        try {
            return read_effective_hotwords(resolve);
        } catch (...) {
            return std::unexpected("热词读取任务失败: " + describe(std::current_exception()));
        }
    };
    std::expected<std::vector<std::string>, std::string> words;
    // A handler cannot contain co_await, so the exception is kept here and turned into an error
    // after the try block. It covers throws from run_blocking itself, since the job already
    // reports its own as text.
    std::exception_ptr failed;
    try {
        words = co_await runtime_.run_blocking(std::move(read));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return std::unexpected("热词读取任务失败: " + describe(failed));
    if (!words) co_return std::unexpected(words.error());

    if (already_applied(record(), engine->generation, *words)) {
        hotword_runtime_log.write(logging::Level::Trace,
                  fmt::format("[HotwordRuntime] 引擎代次 {} 的热词未变化，跳过重复编译", engine->generation));
        co_return std::expected<void, std::string>{};
    }
    // The job borrows the engine view from this coroutine's frame, so the frame has to outlive the
    // job. The list is copied because `words` is still needed for the record.
    auto apply = [&view = *engine, list = *words]() -> std::expected<void, std::string> {
        try {
            return view.apply_hotwords(list);
        } catch (...) {
            return std::unexpected("热词编译任务失败: " + describe(std::current_exception()));
        }
    };
    std::expected<void, std::string> applied;
    try {
        applied = co_await runtime_.run_blocking(std::move(apply));
    } catch (...) {
        failed = std::current_exception();
    }
    if (failed) co_return std::unexpected("热词编译任务失败: " + describe(failed));
    if (!applied) co_return std::unexpected(applied.error());
    {
        // Reached only after a successful application, so a failed one is tried again by the next
        // reconciliation even with the same list.
        std::lock_guard guard(record_mu_);
        record_ = HotwordRuntimeState{engine->generation, std::move(*words)};
    }
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> HotwordRuntimeManager::release_engine_for_switch() {
    auto lock = co_await state_lock_.async_lock();
    co_await engines_.unload();
}

}  // namespace quorvel::transcribe

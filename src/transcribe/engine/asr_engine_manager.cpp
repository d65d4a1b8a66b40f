#include "transcribe/engine/asr_engine_manager.h"

#include <exception>
#include <future>

#include "logging/log.h"

namespace quorvel::transcribe {
namespace {
const logging::Logger log{"quorvel_lib::transcribe::asr_engine_manager"};
constexpr auto kStopPoll = std::chrono::milliseconds(20);
}  // namespace

EngineFactory engine_factory(EngineConstructors constructors) {
    return [c = std::move(constructors)](AsrModelType type, const std::string & acceleration,
                                         const std::string & language) {
        return create_engine(c, type, acceleration, language);
    };
}

AsrEngineManager::AsrEngineManager(runtime::Runtime & runtime, EngineFactory factory, AsrEngineManagerOptions options)
    : runtime_(runtime), factory_(std::move(factory)), options_(options) {}

std::optional<EngineSnapshot> AsrEngineManager::snapshot_from(runtime::FairRwLock::ReadGuard guard) {
    if (shutting_down_.load() || !slot_) return std::nullopt;  // `guard` goes with the return
    const auto generation = slot_->first;
    auto * model = slot_->second.get();
    auto hold = std::make_shared<AsrEngineHandle::Hold>(AsrEngineHandle::Hold{std::move(guard), model});
    return EngineSnapshot{generation, AsrEngineHandle(std::move(hold))};
}

std::optional<EngineSnapshot> AsrEngineManager::get_engine_snapshot() { return snapshot_from(lock_.read()); }

asio::awaitable<std::optional<EngineSnapshot>> AsrEngineManager::async_get_engine_snapshot() {
    auto guard = co_await lock_.async_read();
    co_return snapshot_from(std::move(guard));
}

std::expected<AsrEngineHandle, std::string> AsrEngineManager::get_engine() {
    auto snap = get_engine_snapshot();
    if (!snap) return std::unexpected(kEngineNotInitialisedText);
    return std::move(snap->handle);
}

std::expected<void, std::string> AsrEngineManager::init_with_model(AsrModelType type, const std::string & acceleration,
                                                                   const std::string & language, std::stop_token stop) {
    log.info("初始化 ASR 引擎，模型类型: {}", to_name(type));
    auto guard = lock_.write();
    if (shutting_down_.load()) return std::unexpected(kAppExitingText);
    const auto generation = next_generation_.fetch_add(1);

    auto job = [this, guard = std::move(guard), generation, type, acceleration, language]() mutable
        -> std::expected<void, std::string> {
        // A local, so the permit is given back before the result (or an exception) reaches the caller.
        auto held = std::move(guard);
        auto made = factory_(type, acceleration, language);
        if (!made) return std::unexpected(std::move(made.error()));
        slot_.emplace(generation, std::move(*made));  // the previous recogniser goes here
        return {};
    };
    auto task = runtime_.spawn_blocking(std::move(job));

    if (stop.stop_possible()) {
        while (!task.wait_for(kStopPoll))
            if (stop.stop_requested()) return std::unexpected("ASR 加载任务失败: 调用方已停止等待");
    }
    std::expected<void, std::string> result;
    try {
        result = task.get();
    } catch (const std::exception & e) {
        return std::unexpected(std::string("ASR 加载任务失败: ") + e.what());
    } catch (...) {
        return std::unexpected("ASR 加载任务失败: 未知错误");
    }
    if (!result) return result;
    log.info("ASR 引擎初始化完成");
    return {};
}

void AsrEngineManager::unload() {
    auto guard = lock_.write();
    slot_.reset();
}

void AsrEngineManager::shutdown() {
    shutting_down_.exchange(true);
    log.info("正在等待 ASR 引擎释放");
    // A thread of its own: the run time may already be winding down at exit.
    auto done = std::async(std::launch::async, [this] { unload(); });
    if (done.wait_for(options_.shutdown_warn_after) == std::future_status::timeout) {
        log.warn("ASR 引擎释放等待超过 3 秒，继续等待模型加载或使用结束");
        done.wait();
    }
    log.info("ASR 引擎已释放，可以退出");
}

}  // namespace quorvel::transcribe

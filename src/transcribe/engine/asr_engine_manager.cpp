#include "transcribe/engine/asr_engine_manager.h"

#include <malloc.h>

#include <exception>
#include <future>

#include "logging/log.h"

namespace quorvel::transcribe {
namespace {
const logging::Logger log{"quorvel_lib::transcribe::asr_engine_manager"};

// Counts a writer from its request of the slot until it holds it.
class WaitingWriter {
public:
    explicit WaitingWriter(std::atomic<int> & count) : count_(count) { ++count_; }
    ~WaitingWriter() { done(); }
    void done() {
        if (!done_) --count_;
        done_ = true;
    }
    WaitingWriter(const WaitingWriter &) = delete;
    WaitingWriter & operator=(const WaitingWriter &) = delete;

private:
    std::atomic<int> & count_;
    bool done_ = false;
};
}  // namespace

void give_back_freed_memory() { ::malloc_trim(0); }

EngineFactory engine_factory(EngineConstructors constructors) {
    return [c = std::move(constructors)](asr_model_type::AsrModelType type, const std::string & acceleration,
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

asio::awaitable<std::optional<EngineSnapshot>> AsrEngineManager::get_engine_snapshot() {
    auto guard = co_await lock_.async_read();
    co_return snapshot_from(std::move(guard));
}

asio::awaitable<std::expected<AsrEngineHandle, std::string>> AsrEngineManager::get_engine() {
    auto snap = co_await get_engine_snapshot();
    if (!snap) co_return std::unexpected(std::string(kEngineNotInitialisedText));
    co_return std::move(snap->handle);
}

asio::awaitable<std::expected<void, std::string>> AsrEngineManager::init_with_model(asr_model_type::AsrModelType type,
                                                                                   std::string acceleration,
                                                                                   std::string language) {
    log.info("初始化 ASR 引擎，模型类型: {}", to_name(type));
    WaitingWriter waiting(writers_waiting_);
    auto guard = co_await lock_.async_write();
    waiting.done();
    if (shutting_down_.load()) co_return std::unexpected(std::string(kAppExitingText));
    const auto generation = next_generation_.fetch_add(1);

    auto job = [this, guard = std::move(guard), generation, type, acceleration = std::move(acceleration),
                language = std::move(language)]() mutable -> std::expected<void, std::string> {
        // A local, so the permit is given back before the result reaches the caller.
        auto held = std::move(guard);
        // A constructor that throws is reported here, as text: no exception object crosses threads.
        try {
            auto made = factory_(type, acceleration, language);
            if (!made) return std::unexpected(std::move(made.error()));
            const bool replaced = slot_.has_value();
            slot_.emplace(generation, std::move(*made));  // the previous recogniser goes here
            if (replaced) give_back_freed_memory();
            return {};
        } catch (const std::exception & e) {
            return std::unexpected(std::string("ASR 加载任务失败: ") + e.what());
        } catch (...) {
            return std::unexpected(std::string("ASR 加载任务失败: 未知错误"));
        }
    };
    std::expected<void, std::string> result;
    std::string failure;
    try {
        result = co_await runtime_.run_blocking(std::move(job));
    } catch (const std::exception & e) {
        failure = e.what();
    } catch (...) {
        failure = "未知错误";
    }
    if (!failure.empty()) co_return std::unexpected("ASR 加载任务失败: " + failure);
    if (!result) co_return result;
    log.info("ASR 引擎初始化完成");
    co_return std::expected<void, std::string>{};
}

asio::awaitable<void> AsrEngineManager::unload() {
    WaitingWriter waiting(writers_waiting_);
    auto guard = co_await lock_.async_write();
    waiting.done();
    if (!slot_) co_return;
    auto old = std::move(slot_->second);
    slot_.reset();
    // Dropping a recogniser frees its sessions and weights: blocking-pool work. The permit goes with
    // it, so the next load cannot overlap the release.
    auto drop = [guard = std::move(guard), old = std::move(old)]() mutable {
        old.reset();
        guard.unlock();
        give_back_freed_memory();
    };
    try {
        co_await runtime_.run_blocking(std::move(drop));
    } catch (...) {
        // A closed pool never ran the job; destroying it dropped the recogniser and the permit.
    }
}

void AsrEngineManager::shutdown() {
    shutting_down_.exchange(true);
    log.info("正在等待 ASR 引擎释放");
    // A thread of its own: the exit blocks the main thread, and the run time may be winding down.
    auto done = std::async(std::launch::async, [this] {
        auto guard = lock_.write();
        slot_.reset();
    });
    if (done.wait_for(options_.shutdown_warn_after) == std::future_status::timeout) {
        log.warn("ASR 引擎释放等待超过 3 秒，继续等待模型加载或使用结束");
        done.wait();
    }
    log.info("ASR 引擎已释放，可以退出");
}

}  // namespace quorvel::transcribe

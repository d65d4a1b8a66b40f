#pragma once
// Owns the one active recogniser. Work borrows it through an AsrEngineHandle that keeps a read
// permit of the slot for the whole job; loading, unloading and the exit take the write side, so a
// recogniser is never replaced or dropped under a running recognition. Every load attempt draws a
// generation number, and the stored recogniser keeps the number of the load that made it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/runtime.h"
#include "runtime/rw_lock.h"
#include "transcribe/asr_model/asr_model.h"
#include "transcribe/asr_model/engine_factory.h"

namespace quorvel::transcribe {

inline constexpr const char * kEngineNotInitialisedText = "ASR 引擎未初始化";
inline constexpr const char * kAppExitingText = "应用正在退出";

// A read handle on the engine slot. Copies share one read permit, released when the last copy goes,
// on whatever thread that happens.
class AsrEngineHandle {
public:
    AsrModel & operator*() const { return *hold_->model; }
    AsrModel * operator->() const { return hold_->model; }

private:
    friend class AsrEngineManager;
    struct Hold {
        runtime::FairRwLock::ReadGuard guard;
        AsrModel * model = nullptr;  // the slot cannot change while `guard` is held
    };
    explicit AsrEngineHandle(std::shared_ptr<Hold> hold) : hold_(std::move(hold)) {}
    std::shared_ptr<Hold> hold_;
};

struct EngineSnapshot {
    std::uint64_t generation = 0;
    AsrEngineHandle handle;
};

using EngineFactory =
    std::function<EngineResult(asr_model_type::AsrModelType type, const std::string & acceleration, const std::string & language)>;

// The factory over a constructor table.
EngineFactory engine_factory(EngineConstructors constructors);

struct AsrEngineManagerOptions {
    // How long the exit waits for the slot before it warns (and then keeps waiting).
    std::chrono::milliseconds shutdown_warn_after{3000};
};

class AsrEngineManager {
public:
    // `runtime` runs the load step on its blocking pool.
    AsrEngineManager(runtime::Runtime & runtime, EngineFactory factory, AsrEngineManagerOptions options = {});
    AsrEngineManager(const AsrEngineManager &) = delete;
    AsrEngineManager & operator=(const AsrEngineManager &) = delete;

    // Every operation but the exit's is awaited: a caller waiting for the slot suspends and holds no
    // thread, so any number of readers and writers may queue without starving the run time.

    // None while nothing is loaded or once the exit has begun.
    asio::awaitable<std::optional<EngineSnapshot>> get_engine_snapshot();
    // The handle, or "ASR 引擎未初始化".
    asio::awaitable<std::expected<AsrEngineHandle, std::string>> get_engine();

    // Waits for the write side, draws a generation and builds the recogniser on the blocking pool.
    // The load job owns the write permit: a started load stores its recogniser and releases the slot
    // even when the awaiting coroutine goes away. Errors: "应用正在退出" (nothing drawn), "ASR 加载任务失败:
    // ..." (the job died), or the constructor's text. A failed load leaves the slot as it was.
    asio::awaitable<std::expected<void, std::string>> init_with_model(asr_model_type::AsrModelType type, std::string acceleration,
                                                                      std::string language);

    // Waits for every handle and load, then empties the slot (the recogniser is dropped on the
    // blocking pool while the write permit is still held).
    asio::awaitable<void> unload();
    // For the exit, on the main thread: refuses new handles and loads from now on, waits for the slot
    // on a thread of its own (warning once after the configured delay, then waiting on) and empties
    // it. Blocks the caller until done; needs no io thread.
    void shutdown();

    bool shutting_down() const { return shutting_down_.load(); }
    // A running recognition should stop: the exit has begun, or a load or unload waits for the slot (a
    // model change never waits for a decode to run to its end).
    bool stop_requested() const { return shutting_down_.load() || writers_waiting_.load() > 0; }
    // The number the next load attempt will draw.
    std::uint64_t next_generation() const { return next_generation_.load(); }
    // Snapshots of the slot's lock, for diagnostics and tests.
    std::size_t lock_waiters() const { return lock_.waiting(); }

private:
    std::optional<EngineSnapshot> snapshot_from(runtime::FairRwLock::ReadGuard guard);

    runtime::Runtime & runtime_;
    EngineFactory factory_;
    AsrEngineManagerOptions options_;
    runtime::FairRwLock lock_;
    // Read and written only under `lock_`.
    std::optional<std::pair<std::uint64_t, std::shared_ptr<AsrModel>>> slot_;
    std::atomic<std::uint64_t> next_generation_{1};
    std::atomic<bool> shutting_down_{false};
    std::atomic<int> writers_waiting_{0};
};

// Gives the heap pages freed by a dropped model back to the system: the allocator keeps freed memory for
// later use otherwise, and a model change would leave the old model's size resident.
void give_back_freed_memory();

}  // namespace quorvel::transcribe

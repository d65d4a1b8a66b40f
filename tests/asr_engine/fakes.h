#pragma once
// Fake recognisers and a controllable engine factory for the engine tests.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.h"
#include "transcribe/engine/asr_engine_manager.h"
#include "test_scratch.h"

namespace enginetest {

using namespace quorvel::transcribe;
using namespace quorvel::asr_model_type;
namespace fs = std::filesystem;

// Hotword lists the fake recognisers were given, in order.
struct AppliedHotwords {
    std::mutex mu;
    std::vector<std::vector<std::string>> lists;
    std::vector<std::vector<std::string>> get() {
        std::lock_guard l(mu);
        return lists;
    }
};

// Fails the test if a recogniser is used after it was destroyed.
class FakeModel final : public AsrModel {
public:
    FakeModel(AsrModelType type, std::shared_ptr<std::atomic<int>> live,
              std::shared_ptr<AppliedHotwords> applied = nullptr)
        : type_(type), live_(std::move(live)), applied_(std::move(applied)) {
        ++*live_;
    }
    ~FakeModel() override {
        alive_ = false;
        --*live_;
    }
    AsrModelType model_type() const override { return type_; }
    EngineText transcribe(std::vector<float> samples, std::uint32_t, const StopCheck & stop) override {
        EXPECT_TRUE(alive_.load());
        return std::to_string(samples.size());
    }
    HotwordsFuture apply_hotwords(std::vector<std::string> hotwords) override {
        EXPECT_TRUE(alive_.load());
        if (!applied_) return AsrModel::apply_hotwords(std::move(hotwords));
        std::lock_guard l(applied_->mu);
        applied_->lists.push_back(std::move(hotwords));
        return ready_hotwords_future();
    }

private:
    AsrModelType type_;
    std::shared_ptr<std::atomic<int>> live_;
    std::shared_ptr<AppliedHotwords> applied_;
    std::atomic<bool> alive_{true};
};

struct FactoryCall {
    AsrModelType type;
    std::string acceleration, language;
};

// Builds FakeModels. Scripted outcomes are used in order ("" = success, "throw" = an exception,
// anything else = that error text); once they run out every call succeeds. With `hold()` a call
// waits inside the factory until `let_go()`.
class FakeFactory {
public:
    EngineFactory fn() {
        return [this](AsrModelType t, const std::string & a, const std::string & l) -> EngineResult {
            std::string outcome;
            {
                std::unique_lock lock(mu_);
                calls_.push_back({t, a, l});
                ++entered_;
                cv_.notify_all();
                cv_.wait(lock, [&] { return !held_; });
                if (!script_.empty()) {
                    outcome = script_.front();
                    script_.pop_front();
                }
            }
            if (outcome == "throw") throw std::runtime_error("boom");
            if (!outcome.empty()) return std::unexpected(outcome);
            return std::make_shared<FakeModel>(t, live, applied);
        };
    }
    void script(std::vector<std::string> outcomes) {
        std::lock_guard lock(mu_);
        script_.assign(outcomes.begin(), outcomes.end());
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void let_go() {
        std::lock_guard lock(mu_);
        held_ = false;
        cv_.notify_all();
    }
    void wait_entered(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return entered_ >= n; });
    }
    std::vector<FactoryCall> calls() {
        std::lock_guard lock(mu_);
        return calls_;
    }

    std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<AppliedHotwords> applied = std::make_shared<AppliedHotwords>();

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> script_;
    std::vector<FactoryCall> calls_;
    int entered_ = 0;
    bool held_ = false;
};

inline fs::path scratch(const std::string & area) {
    const auto * info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (auto & c : name)
        if (c == '/') c = '_';
    return quorvel::test::scratch_dir(area + "/" + name);
}

// The log facility writes to a file in `dir` while this lives; read it after the work is done.
class LogFile {
public:
    explicit LogFile(const fs::path & dir) : dir_(dir / "logs") {
        fs::create_directories(dir_);
        quorvel::logging::init({.dir = dir_, .to_stdout = false});
    }
    ~LogFile() { quorvel::logging::shutdown(); }
    // Stops logging and returns what was written.
    std::string finish() {
        quorvel::logging::shutdown();
        std::ifstream in(dir_ / "quorvel.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    fs::path dir_;
};

template <class T> asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
}

// Runs a coroutine on `rt` and waits for its result on this (plain) thread.
template <class T> T await_on(quorvel::runtime::Runtime & rt, asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) return rt.spawn(std::move(task)).get();
    else return *rt.spawn(as_optional(std::move(task))).get();
}

inline int count_of(const std::string & text, const std::string & what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

}  // namespace enginetest

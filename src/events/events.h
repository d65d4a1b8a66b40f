#pragma once
// Events to the front end. The core emits typed events through `Events`; the shell (or a test's
// recording sink) delivers them. Each event type carries `static constexpr const char * kName`
// and `Json to_json() const`, whose member order is the order the page receives.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace quorvel::events {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Called from any thread; implementations must not block for long.
    virtual void emit(std::string_view name, const Json & payload) = 0;
};

template <class T>
concept Event = requires(const T & e) {
    { T::kName } -> std::convertible_to<const char *>;
    { e.to_json() } -> std::convertible_to<Json>;
};

class Events {
public:
    explicit Events(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}

    template <Event T> void emit(const T & event) const { sink_->emit(T::kName, event.to_json()); }

    const std::shared_ptr<EventSink> & sink() const { return sink_; }

private:
    std::shared_ptr<EventSink> sink_;
};

// Keeps every emitted event; for tests and headless runs.
class RecordingSink final : public EventSink {
public:
    struct Record {
        std::string name;
        Json payload;
    };

    void emit(std::string_view name, const Json & payload) override {
        std::lock_guard lock(mu_);
        records_.push_back({std::string(name), payload});
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mu_);
        return records_;
    }
    std::vector<Json> payloads(std::string_view name) const {
        std::lock_guard lock(mu_);
        std::vector<Json> out;
        for (const auto & r : records_)
            if (r.name == name) out.push_back(r.payload);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        records_.clear();
    }

private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
};

}  // namespace quorvel::events

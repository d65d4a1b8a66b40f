#pragma once
// Events to the front end. The core emits typed events through `Events`; the shell (or a test's
// recording sink) delivers them. Each event type carries `static constexpr const char * kName`,
// one of the names of event_names.h, and `Json to_json() const`, whose member order is the order
// the page receives.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "events/event_names.h"
#include "json/json.h"

namespace quorvel::events {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Called from any thread; implementations must not block for long.
    virtual void emit(std::string_view name, const Json & payload) = 0;
    // To the windows labelled `label` only. A sink without windows delivers it as any other event.
    virtual void emit_to(std::string_view label, std::string_view name, const Json & payload) {
        (void)label;
        emit(name, payload);
    }
};

template <class T>
concept Event = requires(const T & e) {
    { T::kName } -> std::convertible_to<const char *>;
    { e.to_json() } -> std::convertible_to<Json>;
    requires is_event_name(T::kName);
};

class Events {
public:
    explicit Events(std::shared_ptr<EventSink> sink) : sink_(std::move(sink)) {}
    // Over a sink that outlives it (the shell, owned by the program).
    static Events borrowing(EventSink & sink) { return Events(std::shared_ptr<EventSink>(std::shared_ptr<void>{}, &sink)); }

    template <Event T> void emit(const T & event) const { sink_->emit(T::kName, event.to_json()); }
    template <Event T> void emit_to(std::string_view label, const T & event) const {
        sink_->emit_to(label, T::kName, event.to_json());
    }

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
        std::optional<std::string> target = std::nullopt;  // none: to every window
    };

    void emit(std::string_view name, const Json & payload) override {
        std::lock_guard lock(mu_);
        records_.push_back({std::string(name), payload});
    }
    void emit_to(std::string_view label, std::string_view name, const Json & payload) override {
        std::lock_guard lock(mu_);
        records_.push_back({std::string(name), payload, std::string(label)});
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

#pragma once
// One call from a page to the native side, and the ways to answer it: a reply given exactly once
// and, for streams, ordered channels. No GTK here: the core and its tests see only these types.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "json/json.h"

namespace quorvel::platform::shell {

// The answer to one pending front-end call. May be answered from any thread; only the first answer
// counts, later ones are ignored and return false.
class Reply {
public:
    virtual ~Reply() = default;
    // Values keep their members' order on the way to the page.
    bool resolve(Json value) { return answer(true, std::move(value)); }
    bool reject(Json error) { return answer(false, std::move(error)); }
    bool answered() const { return answered_.load(); }

protected:
    virtual void deliver(bool ok, Json value) = 0;

private:
    bool answer(bool ok, Json value) {
        if (answered_.exchange(true)) return false;
        deliver(ok, std::move(value));
        return true;
    }
    std::atomic<bool> answered_{false};
};

// A stream of messages to one page handler. The page sees them in send order; after close() it
// sees the end. send() returns false once the page is gone or the channel was closed.
class Channel {
public:
    virtual ~Channel() = default;
    virtual std::uint64_t id() const = 0;
    virtual bool send(Json message) = 0;
    virtual void close() = 0;
};

// Turns the value a page passed for a channel argument into a Channel bound to that page.
class ChannelOpener {
public:
    virtual ~ChannelOpener() = default;
    // None when `value` is not a channel marker.
    virtual std::shared_ptr<Channel> open(const nlohmann::json & value) = 0;
};

struct IpcCall {
    std::string name;              // command name, exactly as the page sent it
    nlohmann::json args;           // always an object; {} when the page gave none (members sorted)
    std::string window_label;      // label of the calling window
    std::shared_ptr<Reply> reply;  // answer exactly once
    std::shared_ptr<ChannelOpener> channels;

    // The channel passed under `key`, or none when that argument is absent or not a channel.
    std::shared_ptr<Channel> channel(std::string_view key) const {
        if (!channels || !args.is_object()) return nullptr;
        auto it = args.find(key);
        return it == args.end() ? nullptr : channels->open(*it);
    }
};

// The app's command dispatcher. Runs on the main thread. Returns true when it took the call (it then
// answers it, now or later) and false for an unknown name, which the shell answers as not found.
using CommandHandler = std::function<bool(IpcCall call)>;

// Native objects a page holds by number (a pending download, an update) and may close.
class ResourceTable {
public:
    std::uint32_t add(std::shared_ptr<void> resource) {
        std::lock_guard lock(mu_);
        auto rid = next_++;
        items_.emplace(rid, std::move(resource));
        return rid;
    }
    template <class T> std::shared_ptr<T> get(std::uint32_t rid) const {
        std::lock_guard lock(mu_);
        auto it = items_.find(rid);
        return it == items_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // True when the handle existed; the object goes when its last holder lets go.
    bool close(std::uint32_t rid) {
        std::lock_guard lock(mu_);
        return items_.erase(rid) > 0;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }

private:
    mutable std::mutex mu_;
    std::uint32_t next_ = 1;
    std::unordered_map<std::uint32_t, std::shared_ptr<void>> items_;
};

}  // namespace quorvel::platform::shell

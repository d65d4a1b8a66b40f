/*
 * Answers device queries from a table the test fills, and records streams instead of capturing
 * sound. Building a stream yields a record the host keeps and a handle the caller owns; both share
 * the record, so the test can inspect it after the handle is gone. The host mutex guards the
 * tables, while each record's callback_mu covers its running callbacks. Calls through the
 * AudioHost interface wait while the host is held; the scripting calls do not.
 */
#include "platform/audio/fake_audio_host.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::platform::audio {

namespace {

// Borrows the host's mutex by reference, so the host must outlive the handle. The play error is a
// copy from build time.
class FakeStream final : public InputStream {
public:
    FakeStream(std::shared_ptr<FakeAudioHost::Stream> s, std::optional<std::string> play_error, std::mutex & mu)
        : s_(std::move(s)), play_error_(std::move(play_error)), mu_(mu) {}
    ~FakeStream() override {
        // Taken before the host lock: waiting for a callback with the host locked would deadlock
        // if that callback queried the host. The mutex is not recursive, so a stream must not be
        // released from its own callback.
        std::lock_guard callbacks(s_->callback_mu);
        std::lock_guard lock(mu_);
        s_->playing = false;
        // Written under both locks, which lets deliver read it under callback_mu and live_streams
        // under the host mutex.
        s_->released = true;
    }
    std::expected<void, std::string> play() override {
        if (play_error_) return std::unexpected(*play_error_);
        std::lock_guard lock(mu_);
        s_->playing = true;
        return {};
    }
    std::expected<void, std::string> pause() override {
        std::lock_guard lock(mu_);
        s_->playing = false;
        ++s_->pauses;
        return {};
    }

private:
    std::shared_ptr<FakeAudioHost::Stream> s_;
    std::optional<std::string> play_error_;
    std::mutex & mu_;
};

}  // namespace

void FakeAudioHost::add(FakeDevice device) {
    std::lock_guard lock(mu_);
    devices_.push_back(std::move(device));
}

// A default naming the removed device stays set, but default_input_device reports none until the
// id is added again.
void FakeAudioHost::remove(const std::string & id) {
    std::lock_guard lock(mu_);
    std::erase_if(devices_, [&](const FakeDevice & d) { return d.id == id; });
}

void FakeAudioHost::set_default(std::optional<std::string> id) {
    std::lock_guard lock(mu_);
    default_id_ = std::move(id);
}

void FakeAudioHost::fail_listing(std::optional<std::string> error) {
    std::lock_guard lock(mu_);
    list_error_ = std::move(error);
}

void FakeAudioHost::hold(bool on) {
    {
        std::lock_guard lock(mu_);
        // Changed under the lock, or a waiter about to sleep could miss the wake-up.
        held_ = on;
    }
    held_cv_.notify_all();
}

std::unique_lock<std::mutex> FakeAudioHost::lock_unheld() {
    std::unique_lock lock(mu_);
    // The wait gives up the mutex while it sleeps, so hold(false) can get in.
    held_cv_.wait(lock, [this] { return !held_; });
    return lock;
}

// The reference outlives the lock and points into the vector: it is good only until the next add
// or remove. An unknown id throws.
FakeDevice & FakeAudioHost::device(const std::string & id) {
    std::lock_guard lock(mu_);
    for (auto & d : devices_)
        if (d.id == id) return d;
    throw std::out_of_range("no fake device " + id);
}

std::vector<std::shared_ptr<FakeAudioHost::Stream>> FakeAudioHost::streams() const {
    std::lock_guard lock(mu_);
    return streams_;
}

std::shared_ptr<FakeAudioHost::Stream> FakeAudioHost::last_stream() const {
    std::lock_guard lock(mu_);
    return streams_.empty() ? nullptr : streams_.back();
}

int FakeAudioHost::live_streams() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](const auto & s) { return !s->released; }));
}

// The fake delivers on the test's thread; a released stream, like a real one, calls nothing.
void FakeAudioHost::deliver(Stream & s, const InputData & data) {
    std::lock_guard lock(s.callback_mu);
    // Only `released` is tested, so a paused stream receives buffers too.
    if (!s.released) s.on_data(data);
}

void FakeAudioHost::fail(Stream & s, const std::string & error) {
    std::lock_guard lock(s.callback_mu);
    if (!s.released) s.on_error(error);
}

// Takes no lock: the caller must hold the host mutex for as long as it uses the pointer.
const FakeDevice * FakeAudioHost::find(const std::string & id) const {
    for (const auto & d : devices_)
        if (d.id == id) return &d;
    return nullptr;
}

std::optional<DeviceHandle> FakeAudioHost::default_input_device() {
    auto lock = lock_unheld();
    if (!default_id_ || !find(*default_id_)) return std::nullopt;
    return DeviceHandle{*default_id_, true};
}

std::expected<std::vector<DeviceHandle>, std::string> FakeAudioHost::devices() {
    auto lock = lock_unheld();
    if (list_error_) return std::unexpected(*list_error_);
    std::vector<DeviceHandle> out;
    // Listed handles have is_default off, so the default device's handle compares unequal to its
    // listed twin.
    for (const auto & d : devices_) out.push_back({d.id, false});
    return out;
}

bool FakeAudioHost::supports_input(const DeviceHandle & device) {
    auto lock = lock_unheld();
    const auto * d = find(device.id);
    return d && d->input;
}

std::expected<std::string, std::string> FakeAudioHost::device_name(const DeviceHandle & device) {
    auto lock = lock_unheld();
    const auto * d = find(device.id);
    if (!d) return std::unexpected(std::string(kDeviceNotAvailable));
    return d->name;
}

std::expected<StreamConfig, std::string> FakeAudioHost::default_input_config(const DeviceHandle & device) {
    auto lock = lock_unheld();
    const auto * d = find(device.id);
    if (!d) return std::unexpected(std::string(kDeviceNotAvailable));
    if (!d->input) return std::unexpected(std::string(kStreamTypeNotSupported));
    return d->config;
}

std::expected<std::unique_ptr<InputStream>, std::string> FakeAudioHost::build_input_stream(
    const DeviceHandle & device, const StreamConfig & config, DataCallback on_data, ErrorCallback on_error) {
    auto lock = lock_unheld();
    const auto * d = find(device.id);
    if (!d) return std::unexpected(std::string(kDeviceNotAvailable));
    // Only the scripted error is consulted; neither input support nor the requested configuration
    // is checked.
    if (d->build_error) return std::unexpected(*d->build_error);
    auto s = std::make_shared<Stream>();
    s->device_id = device.id;
    s->config = config;
    s->on_data = std::move(on_data);
    s->on_error = std::move(on_error);
    // Counted before the new record is added: 0 for a first stream, 1 for a second built while the
    // first is unreleased.
    s->live_when_built = static_cast<int>(std::count_if(streams_.begin(), streams_.end(), [](const auto & x) { return !x->released; }));
    streams_.push_back(s);
    return std::make_unique<FakeStream>(s, d->play_error, mu_);
}

}  // namespace quorvel::platform::audio

#pragma once
// A private sound server speaking the PulseAudio protocol, for integration tests: its own runtime
// dir and home, no exit on idle, a null sink "speakers" and a pipe source "mic" fed by the test
// through a FIFO. A user-mode PulseAudio where it is installed, else PipeWire with its PulseAudio
// server, WirePlumber and a session bus (a desktop on PipeWire, such as Debian 12's GNOME, has no
// pulseaudio);
// QUORVEL_TEST_SOUND_SERVER=pulseaudio|pipewire picks one.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::test_support {

struct PipeSourceSpec {
    std::string description = "Test Mic";
    unsigned rate = 48000;
    unsigned channels = 2;
};

class PulseDaemon {
public:
    static std::expected<std::unique_ptr<PulseDaemon>, std::string> start(const PipeSourceSpec & spec);
    ~PulseDaemon();

    const std::string & server() const { return server_; }  // "unix:/.../pulse/native"
    const std::string & fifo() const { return fifo_; }
    // The process that serves the protocol (pulseaudio or pipewire-pulse): to stop and continue
    // the server (a hung server).
    pid_t pid() const { return pid_; }
    const std::string & kind() const { return kind_; }  // "pulseaudio" or "pipewire"
    // Runs pactl against this server; true when it exits with 0.
    bool pactl(const std::vector<std::string> & args) const;
    // Writes interleaved s16le frames into the pipe source (opens and closes the FIFO).
    bool feed(const std::vector<std::int16_t> & interleaved) const;

private:
    PulseDaemon() = default;
    std::vector<std::string> env() const;
    std::expected<void, std::string> start_pulseaudio(const PipeSourceSpec & spec);
    std::expected<void, std::string> start_pipewire(const PipeSourceSpec & spec);
    std::expected<void, std::string> wait_for_server(const std::string & what);
    std::string pactl_output(const std::vector<std::string> & args) const;  // its stdout

    std::string kind_;
    std::string dir_;
    std::string server_;
    std::string fifo_;
    std::string bus_;  // PipeWire's session bus
    pid_t pid_ = -1;
    std::vector<pid_t> helpers_;  // PipeWire's session bus, daemon and session manager, stopped after pid_
};

}  // namespace quorvel::test_support

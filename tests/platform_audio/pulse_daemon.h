#pragma once
// A private user-mode PulseAudio server for integration tests: its own runtime dir and home,
// no exit on idle, a null sink and a pipe source fed by the test through a FIFO.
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
    pid_t pid() const { return pid_; }  // to stop and continue the server (a hung server)
    // Runs pactl against this server; true when it exits with 0.
    bool pactl(const std::vector<std::string> & args) const;
    // Writes interleaved s16le frames into the pipe source (opens and closes the FIFO).
    bool feed(const std::vector<std::int16_t> & interleaved) const;

private:
    PulseDaemon() = default;
    std::vector<std::string> env() const;

    std::string dir_;
    std::string server_;
    std::string fifo_;
    pid_t pid_ = -1;
};

}  // namespace quorvel::test_support

// The work of a capture data callback on one device buffer: convert to floats, feed the
// telemetry, append the first channel. Target: well under 20 µs for 1024 stereo frames.
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "transcribe/capture/capture_callbacks.h"

using namespace quorvel::transcribe::capture;
namespace audio = quorvel::platform::audio;

namespace {

constexpr std::size_t kFrames = 1024;
constexpr std::uint16_t kChannels = 2;

template <class T> std::vector<T> tone(T scale, T offset) {
    std::vector<T> v(kFrames * kChannels);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<T>(offset + scale * std::sin(0.05 * static_cast<double>(i)));
    return v;
}

template <class T> void run(benchmark::State & state, const std::vector<T> & input) {
    auto telemetry = std::make_shared<CaptureTelemetry>();
    auto buffer = std::make_shared<SampleBuffer>();
    telemetry->begin_session(1);
    auto callback = make_data_callback(telemetry, buffer, kChannels, nullptr);
    const audio::InputData data{std::span<const T>(input)};
    std::size_t n = 0;
    for (auto _ : state) {
        callback(data);
        // Keep the buffer's size bounded; clear() keeps its storage, as a long recording would.
        if (++n % 4096 == 0) buffer->clear();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kFrames));
}

void BM_CaptureCallbackI16(benchmark::State & state) { run(state, tone<std::int16_t>(12000, 0)); }
void BM_CaptureCallbackU16(benchmark::State & state) { run(state, tone<std::uint16_t>(12000, 32768)); }
void BM_CaptureCallbackF32(benchmark::State & state) { run(state, tone<float>(0.4f, 0.0f)); }

}  // namespace

BENCHMARK(BM_CaptureCallbackI16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureCallbackU16)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureCallbackF32)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();

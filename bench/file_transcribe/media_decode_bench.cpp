// Decoding and resampling an hour of audio to 16 kHz mono, as file transcription does: seconds per
// hour of audio by the clock and in the decoding thread's CPU time (a busy machine inflates the
// first), the multiples of real time (target: at least 500x) and the peak resident memory
// against the 230 MB that the samples themselves take. The hour-long files are made by Debian's
// ffmpeg program on the first run and kept in the build tree.
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "transcribe/file_transcribe/media_decoder.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 3600.0;

struct Input {
    const char * name;
    const char * file;
    std::vector<std::string> encode;  // ffmpeg output options
};

// Speech-like material for the codecs: a tone gliding through the voice band with noise on it.
fs::path ensure(const Input & in) {
    const fs::path dir = BENCH_MEDIA_DIR;
    const auto path = dir / in.file;
    if (fs::exists(path)) return path;
    fs::create_directories(dir);
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "aevalsrc=0.3*sin(2*PI*(300+200*sin(2*PI*0.3*t))*t)+0.05*(random(0)-0.5):s=44100:d=" +
                                      std::to_string(static_cast<int>(kSeconds)),
                                  "-ac", "2"};
    args.insert(args.end(), in.encode.begin(), in.encode.end());
    args.push_back(path.string());
    std::printf("generating %s (an hour of audio, once)...\n", path.c_str());
    if (quorvel::test::run_program(args) != 0) {
        std::fprintf(stderr, "ffmpeg failed for %s\n", in.file);
        std::exit(1);
    }
    return path;
}

// The decoder runs on the calling thread: its CPU time is what a quiet machine's wall time would be.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double peak_rss_mb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
    using namespace quorvel::transcribe;
    const Input inputs[] = {
        {"mp3 44.1 kHz stereo 128k", "hour.mp3", {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"m4a aac 44.1 kHz stereo 128k", "hour.m4a", {"-c:a", "aac", "-b:a", "128k"}},
        {"flac 44.1 kHz stereo", "hour.flac", {"-c:a", "flac"}},
    };
    std::vector<fs::path> paths;
    for (const auto & in : inputs) paths.push_back(ensure(in));

    const double before = peak_rss_mb();
    std::printf("%-30s %12s %10s %14s %10s %12s %12s\n", "input", "s per hour", "x real", "CPU s/hour", "x real", "samples MB",
                "peak RSS MB");
    bool met = true;
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        auto file = MediaFile::open(paths[i]);
        if (!file) {
            std::fprintf(stderr, "%s: %s\n", paths[i].c_str(), file.error().to_log_string().c_str());
            return 1;
        }
        const auto t0 = Clock::now();
        const double c0 = thread_cpu_seconds();
        auto samples = decode_media_to_16k_mono(*file);
        const double cpu = thread_cpu_seconds() - c0;
        const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!samples) {
            std::fprintf(stderr, "%s: %s\n", inputs[i].name, samples.error().details.c_str());
            return 1;
        }
        const double audio_s = static_cast<double>(samples->size()) / 16000.0;
        met = met && audio_s / cpu >= 500.0;
        std::printf("%-30s %12.2f %10.0f %14.2f %10.0f %12.1f %12.1f\n", inputs[i].name, secs * 3600.0 / audio_s,
                    audio_s / secs, cpu * 3600.0 / audio_s, audio_s / cpu,
                    static_cast<double>(samples->size() * sizeof(float)) / (1 << 20), peak_rss_mb());
    }
    std::printf("peak RSS before decoding: %.1f MB; target 500x real time on one core (CPU time): %s\n", before,
                met ? "met" : "NOT met");
    return 0;
}

// The peak memory of whole file transcriptions (decode, resample, voice detection, segments,
// recognition) against their budget, on inputs that are tiny on disk and long once decoded: a
// 72 KB WAV at 1 Hz that decodes to exactly ten hours, and a two-hour silent FLAC of about 1 MB.
// Each job runs in a child process of its own, so its peak resident set (VmHWM) is its own; the
// table gives the resident set before the job, the peak, the rise, the decoded samples' own size,
// what the job held beyond them (bounded by kJobWorkingBytes whatever the file, which is what
// keeps the peak within the budget) and the job's budget. The engines are the test ones (the
// stand-in FSMN detector and the tone recogniser), so the rise is the pipeline's.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "file_rig.h"
#include "logging/log.h"
#include "run_program.h"
#include "transcribe/file_transcribe/media_decoder.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvel;
using transcribe::testing::FileRig;
using transcribe::testing::ToneAsr;

// A line of /proc/self/status in kB ("VmRSS", "VmHWM").
long status_kb(const char * key) {
    std::ifstream in("/proc/self/status");
    std::string name;
    long value = 0;
    std::string unit;
    while (in >> name) {
        if (name == std::string(key) + ":") {
            in >> value;
            return value;
        }
        std::getline(in, unit);
    }
    return -1;
}

// The child: one job; prints "before_kb peak_kb budget_bytes samples outcome".
int run_job(const std::string & path, std::uint64_t budget_bytes) {
    logging::init({.dir = {}, .to_stdout = false});  // standard output carries the result
    const std::uint64_t budget = budget_bytes ? budget_bytes : transcribe::default_memory_budget();
    FileRig rig(transcribe::sample_budget(budget));
    if (!rig.start(std::make_shared<ToneAsr>())) return 2;
    const long before = status_kb("VmRSS");
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = rig.command(path);
    const long peak = status_kb("VmHWM");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string outcome = (r ? "completed, " + std::to_string(r->segments.size()) + " segments" : r.error().error_key) +
                          " in " + std::to_string(static_cast<int>(secs)) + " s";
    std::printf("%ld %ld %llu %s\n", before, peak, static_cast<unsigned long long>(budget), outcome.c_str());
    return 0;
}

fs::path ensure_inputs(const fs::path & dir) {
    fs::create_directories(dir);
    // Ten hours at 1 Hz: 36,000 samples of faint noise, 72 KB.
    const auto wav = dir / "ten_hours_1hz.wav";
    if (!fs::exists(wav)) {
        std::mt19937 rng(1);
        std::uniform_int_distribution<int> noise(-1000, 1000);
        std::vector<std::int16_t> samples(10 * 3600);
        for (auto & s : samples) s = static_cast<std::int16_t>(noise(rng));
        test::write_pcm_wav(wav, 1, samples);
    }
    const auto flac = dir / "two_hours_silent.flac";
    if (!fs::exists(flac) &&
        !test::ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-t", "7200", "-c:a", "flac"}, flac)) {
        std::fprintf(stderr, "ffmpeg failed for %s\n", flac.c_str());
        std::exit(1);
    }
    return dir;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--job") return run_job(argv[2], argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 0);

    const auto dir = ensure_inputs(BENCH_MEDIA_DIR);
    struct Case {
        const char * name;
        const char * file;
        double seconds;        // of audio
        std::uint64_t budget;  // 0: the default, half of MemAvailable
    };
    const Case cases[] = {
        {"10 h WAV at 1 Hz", "ten_hours_1hz.wav", 36000, 0},
        {"2 h silent FLAC 44.1k stereo", "two_hours_silent.flac", 7200, 0},
        {"10 h WAV at 1 Hz, 1 GiB budget", "ten_hours_1hz.wav", 36000, 1ull << 30},
    };
    std::printf("%-32s %8s %10s %8s %8s %11s %10s %10s  %s\n", "input", "file KB", "before MB", "peak MB", "rise MB",
                "samples MB", "beyond MB", "budget MB", "outcome");
    bool met = true;
    for (const auto & c : cases) {
        const auto path = dir / c.file;
        const auto out = fs::path(BENCH_MEDIA_DIR) / "job.out";
        if (test::run_program({argv[0], "--job", path.string(), std::to_string(c.budget)}, out.string()) != 0) {
            std::fprintf(stderr, "%s: the job did not run\n", c.name);
            return 1;
        }
        std::ifstream in(out);
        long before = 0, peak = 0;
        unsigned long long budget = 0;
        std::string outcome;
        in >> before >> peak >> budget;
        std::getline(in >> std::ws, outcome);
        // The samples the file decodes to (none when it is refused before decoding).
        const bool refused = outcome.starts_with("error.transcribe.resource_limit");
        const double seconds = refused ? 0.0 : c.seconds;
        const double samples_mb = seconds * 16000 * 4 / (1 << 20);
        const double rise_mb = static_cast<double>(peak - before) / 1024.0;
        const double beyond_mb = rise_mb - samples_mb;
        met = met && rise_mb * (1 << 20) <= static_cast<double>(budget) &&
              beyond_mb * (1 << 20) <= static_cast<double>(transcribe::kJobWorkingBytes);
        std::printf("%-32s %8.0f %10.1f %8.1f %8.1f %11.1f %10.1f %10.0f  %s\n", c.name,
                    static_cast<double>(fs::file_size(path)) / 1024.0, static_cast<double>(before) / 1024.0,
                    static_cast<double>(peak) / 1024.0, rise_mb, samples_mb, beyond_mb, static_cast<double>(budget) / (1 << 20),
                    outcome.c_str());
    }
    std::printf("every job within its budget, and within %llu MB beyond its samples: %s\n",
                static_cast<unsigned long long>(transcribe::kJobWorkingBytes >> 20), met ? "yes" : "NO");
    return met ? 0 : 1;
}

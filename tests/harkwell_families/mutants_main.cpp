// The mutant runner: thousands of seeded mutants of every family's kit model, each taken through load, run,
// batch and stream (mutant_run.h) in a process of its own, under a memory and a time ceiling. Built beside the
// tests and run on demand (scripts/harkwell-mutants builds it under the sanitizers): a crash, a sanitizer
// report, a run above the ceilings or a status outside the table is a finding, listed with the line that
// replays it alone. The concurrent-sessions road loads a file once and runs four sessions of it at once (a run
// and a stream each): sessions that answer differently are a finding too.
//
// The memory-cap road takes the unmutated kit models through the same roads under address-space limits instead:
// every road must answer what it answers without the limit, or 7, and once the limit is lifted the same session
// must give the text it gives without one. It needs a build without AddressSanitizer, whose shadow memory no such
// limit admits; CI runs a few of it.
//
//   harkwell_mutants [--per-model=N] [--large=N] [--concurrent=N] [--jobs=6] [--seconds=10] [--mem-mb=2048]
//                    [--time-s=60] [--seed=S] [--only=family,...] [--out=DIR]
//   harkwell_mutants caps [--caps=250,375,...,1500] [--threads=1] [--jobs=6] [--seconds=10] [--time-s=60]
//                    [--only=family,...] [--out=DIR]
//   harkwell_mutants one <model> <hostile|large> <index> <seed> <seconds> <dir> [concurrent]
//                    (index -1: the kit model itself)
//   harkwell_mutants capped <model> <cap MB, 0 for none> <seconds> <threads>
//   harkwell_mutants kit [seconds=10] [family,...] [threads=1]   (the unmutated kit models: each road's time,
//                                                    the baseline the ceilings are measured against)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "family_fixture.h"
#include "mutant_run.h"
#include "support/model_mutator.h"

extern char ** environ;

namespace {

using harkwell::family_test::KitModel;
using harkwell::testing::ModelMutator;
using Clock = std::chrono::steady_clock;

std::vector<KitModel> models() { return harkwell::family_test::kit_models_and_variants(); }

int one(int argc, char ** argv) {
    if (argc < 8) return 2;
    const std::vector<KitModel> all = models();
    const size_t m = std::strtoul(argv[2], nullptr, 10);
    if (m >= all.size()) return 2;
    const auto mode = std::string(argv[3]) == "large" ? ModelMutator::Mode::Large : ModelMutator::Mode::Hostile;
    const uint64_t index = std::strtoull(argv[4], nullptr, 10);
    const uint64_t seed = std::strtoull(argv[5], nullptr, 10);
    const double seconds = std::strtod(argv[6], nullptr);
    const bool concurrent = argc > 8 && std::string(argv[8]) == "concurrent";
    const bool kit_itself = std::string(argv[4]) == "-1";
    std::string path = std::string(argv[7]) + "/mutant-" + std::to_string(getpid()) + ".gguf";
    const std::string what = kit_itself ? "the kit model itself"
                                        : ModelMutator(harkwell::family_test::kit_model_path(all[m])).write(seed, index, path, mode);
    if (kit_itself) path = harkwell::family_test::kit_model_path(all[m]);
    std::printf("WHAT %s\n", what.empty() ? "(nothing to change)" : what.c_str());
    std::fflush(stdout);
    if (what.empty()) {
        std::printf("ROAD skipped\n");
        return 0;
    }
    harkwell_log_set(nullptr, nullptr);
    if (concurrent) {
        const auto t0 = Clock::now();
        const harkwell::family_test::ConcurrentStatuses c =
            harkwell::family_test::take_concurrent_road(path, harkwell::family_test::test_clip(seconds));
        std::printf("STEP concurrent %d %.3f\n", c.load, std::chrono::duration<double>(Clock::now() - t0).count());
        if (!kit_itself) std::filesystem::remove(path);
        const harkwell::family_test::SessionOutcome first =
            c.sessions.empty() ? harkwell::family_test::SessionOutcome{} : c.sessions.front();
        std::printf("ROAD load=%d run=%d batch=-1 again=-1 stream=%d\n", c.load, c.session >= 0 ? c.session : first.run,
                    first.stream);
        std::printf("AGREE %d\n", c.agree() ? 1 : 0);
        for (size_t i = 0; !c.agree() && i < c.sessions.size(); ++i)
            std::printf("SESSION %zu run=%d stream=%d text=%zu bytes stream text=%zu bytes\n", i, c.sessions[i].run,
                        c.sessions[i].stream, c.sessions[i].run_text.size(), c.sessions[i].stream_text.size());
        return 0;
    }
    const harkwell::family_test::RoadStatuses r = harkwell::family_test::take_every_road(
        path, harkwell::family_test::test_clip(seconds), 1, [](const char * name, int status, double secs) {
            std::printf("STEP %s %d %.3f\n", name, status, secs);
            std::fflush(stdout);
        });
    std::filesystem::remove(path);
    std::printf("ROAD load=%d run=%d batch=%d again=%d stream=%d\n", r.load, r.run, r.batch, r.batch_again, r.stream);
    return 0;
}

// A kit model through every road under an address-space limit of cap_mb (none for 0), set here rather than by the
// driver so that what the process mapped before main (OpenBLAS's threads, which the driver holds to one) is not
// what the limit measures; then the limit is lifted and the session runs the clip once more.
int capped(int argc, char ** argv) {
    if (argc < 6) return 2;
    const std::vector<KitModel> all = models();
    const size_t m = std::strtoul(argv[2], nullptr, 10);
    if (m >= all.size()) return 2;
    const unsigned long long cap_mb = std::strtoull(argv[3], nullptr, 10);
    const std::vector<float> clip = harkwell::family_test::test_clip(std::strtod(argv[4], nullptr));
    const auto threads = static_cast<int32_t>(std::strtol(argv[5], nullptr, 10));
    harkwell_log_set([](harkwell_log_level, const char * text, void *) { std::fprintf(stderr, "%s\n", text); }, nullptr);
    rlimit unlimited{};
    getrlimit(RLIMIT_AS, &unlimited);
    if (cap_mb > 0) {
        rlimit lim = unlimited;
        lim.rlim_cur = static_cast<rlim_t>(cap_mb << 20);
        if (setrlimit(RLIMIT_AS, &lim) != 0) return 3;
    }
    auto lift = [&] { setrlimit(RLIMIT_AS, &unlimited); };
    const harkwell::family_test::RoadStatuses r = harkwell::family_test::take_every_road(
        harkwell::family_test::kit_model_path(all[m]), clip, threads,
        [](const char * name, int status, double secs) {
            std::printf("STEP %s %d %.3f\n", name, status, secs);
            std::fflush(stdout);
        },
        [&](harkwell_session * session) {
            lift();
            const int status = harkwell_run(session, clip.data(), static_cast<int32_t>(clip.size()), nullptr);
            std::printf("AFTER %d %016llx\n", status,
                        static_cast<unsigned long long>(std::hash<std::string>{}(harkwell_full_text(session))));
        });
    lift();
    std::printf("ROAD load=%d run=%d batch=%d again=%d stream=%d\n", r.load, r.run, r.batch, r.batch_again, r.stream);
    return 0;
}

// Each kit model as it is, through every road in this process: a family whose own model comes near the time
// ceiling leaves no room to tell a mutant's cost from its own.
int kit(int argc, char ** argv) {
    const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10.0;
    const std::string only = argc > 3 && argv[3][0] != '\0' ? std::string(",") + argv[3] + "," : std::string();
    const int32_t threads = argc > 4 ? static_cast<int32_t>(std::strtol(argv[4], nullptr, 10)) : 1;
    const std::vector<float> clip = harkwell::family_test::test_clip(seconds);
    harkwell_log_set(nullptr, nullptr);
    std::printf("%-20s %-28s %s\n", "family", "file", "road status seconds ...");
    for (const KitModel & k : models()) {
        if (!only.empty() && only.find(std::string(",") + k.dir + ",") == std::string::npos) continue;
        std::string line;
        const harkwell::family_test::RoadStatuses r = harkwell::family_test::take_every_road(
            harkwell::family_test::kit_model_path(k), clip, threads, [&](const char * name, int status, double secs) {
                char part[64];
                std::snprintf(part, sizeof part, "  %s %d %.3f", name, status, secs);
                line += part;
            });
        // Where the run's time went: a slow family is slow in its front end, its encoder or its decode.
        const harkwell_timings & t = r.run_split;
        std::printf("%-20s %-28s%s  (run: front end %.3f, encoder %.3f, decode %.3f)\n", k.dir, k.file, line.c_str(),
                    t.frontend_ms / 1000.0, t.encode_ms / 1000.0, t.decode_ms / 1000.0);
        std::fflush(stdout);
    }
    return 0;
}

struct Options {
    bool caps_road = false;
    std::vector<long> caps = {250, 375, 500, 625, 750, 875, 1000, 1125, 1250, 1375, 1500};
    int threads = 1;
    int per_model = 400;
    int large = 100;
    int concurrent = 0;
    int jobs = 6;
    double seconds = 10.0;
    long mem_mb = 2048;
    double time_s = 60.0;
    uint64_t seed = 20250101;
    std::string only;
    std::string out = "mutants-out";
};

struct Job {
    size_t model;
    bool large;
    int index;
    bool concurrent = false;
    long cap_mb = -1;  // a job of the memory-cap road: its limit (0: none, the baseline); -1: a mutant
};

struct Running {
    pid_t pid;
    Job job;
    Clock::time_point start;
    std::string log;
    long peak_kb = 0;
    const char * killed = nullptr;
};

long rss_kb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string slurp(const std::string & path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What one finished mutant came to: a finding class, or the statuses of its roads.
// The longest road of a mutant's log, in seconds.
double longest_step(const std::string & log) {
    double longest = 0.0;
    for (size_t at = log.find("STEP "); at != std::string::npos; at = log.find("STEP ", at + 1)) {
        char name[32];
        int status = 0;
        double secs = 0.0;
        if (std::sscanf(log.c_str() + at, "STEP %31s %d %lf", name, &status, &secs) == 3) longest = std::max(longest, secs);
    }
    return longest;
}

// What ended a process other than its own return: a kill, a sanitizer report, an abort, a signal, an exit code,
// or no road line; empty when it returned with its roads' line.
std::string ending(const Running & r, int wstatus, const std::string & log, double time_s) {
    if (r.killed != nullptr) return r.killed;
    if (longest_step(log) > time_s) return "over time";
    if (log.find("ERROR: AddressSanitizer") != std::string::npos) return "memory error";
    if (log.find("ERROR: LeakSanitizer") != std::string::npos) return "leak";
    if (log.find("runtime error:") != std::string::npos) return "ubsan";
    if (log.find("GGML_ASSERT") != std::string::npos || log.find("GGML_ABORT") != std::string::npos ||
        (WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGABRT))
        return "abort";
    if (WIFSIGNALED(wstatus)) return "signal " + std::to_string(WTERMSIG(wstatus));
    if (WEXITSTATUS(wstatus) != 0) return "exit " + std::to_string(WEXITSTATUS(wstatus));
    if (log.find("ROAD ") == std::string::npos) return "no result";
    return "";
}

// The text after "<key> " on its line; empty when absent.
std::string line_of(const std::string & log, const char * key) {
    const size_t at = log.find(std::string(key) + " ");
    if (at == std::string::npos) return "";
    const size_t from = at + std::strlen(key) + 1;
    return log.substr(from, log.find('\n', from) - from);
}

// load, run, batch, again, stream: -1 where not reached.
std::array<int, 5> road_statuses(const std::string & log) {
    std::array<int, 5> s{-1, -1, -1, -1, -1};
    std::sscanf(line_of(log, "ROAD").c_str(), "load=%d run=%d batch=%d again=%d stream=%d", &s[0], &s[1], &s[2], &s[3],
                &s[4]);
    return s;
}

std::string classify(const Running & r, int wstatus, const std::string & log, double time_s) {
    if (std::string e = ending(r, wstatus, log, time_s); !e.empty()) return e;
    const std::string road = line_of(log, "ROAD");
    if (road == "skipped") return "skipped";
    if (log.find("AGREE 0") != std::string::npos) return "sessions differ";
    const auto [load, run, batch, again, stream] = road_statuses(log);
    for (int s : {load, run, batch, again, stream})
        if (s < -1 || s > 18) return "bad status";
    if (load != 0) return "refused " + std::to_string(load);
    std::string out = "ran";
    auto add = [&](const char * name, int s) {
        if (s > 0) out += std::string(" ") + name + "=" + std::to_string(s);
    };
    add("run", run);
    add("batch", batch);
    add("again", again);
    add("stream", stream);
    return out;
}

constexpr const char * kRoadNames[] = {"load", "run", "batch", "again", "stream"};

// A job of the memory-cap road against its model's baseline: every road as without the limit or 7 (a road after a
// 7 may go untaken), and the run after the limit lifted as without it. "as without a limit", "7 from <road>", or a
// finding.
std::string classify_capped(const Running & r, int wstatus, const std::string & log, const std::string & baseline,
                            double time_s) {
    if (std::string e = ending(r, wstatus, log, time_s); !e.empty()) return e;
    const std::array<int, 5> got = road_statuses(log), want = road_statuses(baseline);
    const char * first_7 = nullptr;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (got[i] == HARKWELL_ERR_OUT_OF_MEMORY) {
            if (first_7 == nullptr) first_7 = kRoadNames[i];
            continue;
        }
        if (got[i] == -1 && first_7 != nullptr) continue;
        return std::string(kRoadNames[i]) + " " + std::to_string(got[i]) + " (" + std::to_string(want[i]) +
               " without a limit)";
    }
    if (got[0] == HARKWELL_OK && line_of(log, "AFTER") != line_of(baseline, "AFTER"))
        return "after the limit: " + line_of(log, "AFTER") + " (" + line_of(baseline, "AFTER") + " without one)";
    return first_7 == nullptr ? "as without a limit" : std::string("7 from ") + first_7;
}

bool is_finding(const std::string & c) {
    return c.rfind("refused", 0) != 0 && c.rfind("ran", 0) != 0 && c != "skipped" && c != "as without a limit" &&
           c.rfind("7 from ", 0) != 0;
}

int drive(const Options & o, const char * self) {
    const std::vector<KitModel> all = models();
    std::vector<Job> jobs;
    for (size_t m = 0; m < all.size(); ++m) {
        if (!o.only.empty() && ("," + o.only + ",").find(std::string(",") + all[m].dir + ",") == std::string::npos) continue;
        if (o.caps_road) {
            jobs.push_back({m, false, 0, false, 0});
            for (long cap : o.caps) jobs.push_back({m, false, 0, false, cap});
            continue;
        }
        for (int i = 0; i < o.per_model; ++i) jobs.push_back({m, false, i});
        for (int i = 0; i < o.large; ++i) jobs.push_back({m, true, i});
        // The kit model itself first, then mutants of both kinds by turns.
        for (int i = -1; i + 1 < o.concurrent; ++i) jobs.push_back({m, i % 2 != 0, i, true});
    }
    std::filesystem::create_directories(o.out);
    const std::string work = std::filesystem::absolute(o.out).string();
    std::map<std::string, std::map<std::string, int>> table;  // family -> outcome -> count
    std::map<std::string, long> peak_kb;
    std::map<std::string, double> peak_s;
    std::vector<std::string> findings;
    std::vector<Running> running;
    // The memory-cap road's jobs are judged against their model's baseline once every job is done.
    struct Ended {
        Running r;
        int wstatus;
        std::string log;
    };
    std::vector<Ended> capped;
    std::map<size_t, std::string> baseline;  // model -> its log without a limit
    size_t next = 0, done = 0;
    const auto began = Clock::now();
    // Sanitizer settings for the children: reports to the log, a failed allocation a null or bad_alloc (the
    // library's own status), leaks found.
    setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=1:quarantine_size_mb=64:abort_on_error=0", 0);
    setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=0", 0);
    setenv("OMP_WAIT_POLICY", "passive", 0);
    if (o.caps_road) {
        // OpenBLAS starts a thread a core when it loads, each with its stack and heap arena (some 2 GB of address
        // space on 16 cores), before the child sets its limit; the library holds it to one thread anyway. An abort
        // prints no backtrace: ggml would fork a debugger.
        setenv("OPENBLAS_NUM_THREADS", "1", 1);
        setenv("GGML_NO_BACKTRACE", "1", 1);
    }
    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && static_cast<int>(running.size()) < o.jobs) {
            const Job j = jobs[next++];
            const std::string name = j.cap_mb >= 0 ? "-cap-" + std::to_string(j.cap_mb)
                                                   : std::string(j.concurrent ? "-concurrent" : "") +
                                                         (j.large ? "-large-" : "-hostile-") + std::to_string(j.index);
            Running r{0, j, Clock::now(), work + "/" + all[j.model].dir + "-" + std::to_string(j.model) + name + ".log"};
            std::vector<std::string> args =
                j.cap_mb >= 0 ? std::vector<std::string>{self, "capped", std::to_string(j.model), std::to_string(j.cap_mb),
                                                         std::to_string(o.seconds), std::to_string(o.threads)}
                              : std::vector<std::string>{self, "one", std::to_string(j.model), j.large ? "large" : "hostile",
                                                         std::to_string(j.index), std::to_string(o.seed),
                                                         std::to_string(o.seconds), work};
            if (j.concurrent) args.emplace_back("concurrent");
            std::vector<char *> argv;
            for (const auto & a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            posix_spawn_file_actions_t fa;
            posix_spawn_file_actions_init(&fa);
            posix_spawn_file_actions_addopen(&fa, 1, r.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&fa, 1, 2);
            if (posix_spawn(&r.pid, self, &fa, nullptr, argv.data(), environ) != 0) {
                std::perror("posix_spawn");
                return 1;
            }
            posix_spawn_file_actions_destroy(&fa);
            running.push_back(std::move(r));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        for (size_t i = 0; i < running.size();) {
            Running & r = running[i];
            const double secs = std::chrono::duration<double>(Clock::now() - r.start).count();
            if (r.killed == nullptr) {
                r.peak_kb = std::max(r.peak_kb, rss_kb(r.pid));
                if (r.peak_kb > o.mem_mb * 1024) r.killed = "over memory";
                else if (secs > 6 * o.time_s) r.killed = "over time";  // six roads at most, each held to time_s
                if (r.killed != nullptr) kill(r.pid, SIGKILL);
            }
            int ws = 0;
            rusage ru{};
            if (wait4(r.pid, &ws, WNOHANG, &ru) != r.pid) {
                ++i;
                continue;
            }
            r.peak_kb = std::max(r.peak_kb, ru.ru_maxrss);
            const std::string family = std::string(all[r.job.model].dir) + (r.job.concurrent ? " (concurrent)" : "");
            const std::string log = slurp(r.log);
            peak_kb[family] = std::max(peak_kb[family], r.peak_kb);
            peak_s[family] = std::max(peak_s[family], r.killed != nullptr ? secs : longest_step(log));
            if (r.job.cap_mb >= 0) {
                if (r.job.cap_mb == 0 && ending(r, ws, log, o.time_s).empty()) baseline[r.job.model] = log;
                capped.push_back({r, ws, log});
                running.erase(running.begin() + static_cast<long>(i));
                continue;
            }
            const std::string c = classify(r, ws, log, o.time_s);
            table[family][c] += 1;
            if (is_finding(c)) {
                const size_t w = log.find("WHAT ");
                const std::string what = w == std::string::npos ? "?" : log.substr(w + 5, log.find('\n', w) - w - 5);
                char line[1024];
                std::snprintf(line, sizeof line, "%-16s %s  [%s]  %s one %zu %s %d %llu %g DIR%s  (log %s)", c.c_str(),
                              family.c_str(), what.c_str(), self, r.job.model, r.job.large ? "large" : "hostile",
                              r.job.index, static_cast<unsigned long long>(o.seed), o.seconds,
                              r.job.concurrent ? " concurrent" : "", r.log.c_str());
                findings.emplace_back(line);
                std::fprintf(stderr, "finding: %s\n", line);
            } else {
                std::filesystem::remove(r.log);
            }
            if (++done % 200 == 0)
                std::fprintf(stderr, "%zu/%zu mutants, %.0f s\n", done, jobs.size(),
                             std::chrono::duration<double>(Clock::now() - began).count());
            running.erase(running.begin() + static_cast<long>(i));
        }
    }
    for (const Ended & e : capped) {
        const std::string family = all[e.r.job.model].dir;
        const auto b = baseline.find(e.r.job.model);
        const std::string c = e.r.job.cap_mb == 0 ? ending(e.r, e.wstatus, e.log, o.time_s)
                              : b == baseline.end() ? "no baseline"
                                                    : classify_capped(e.r, e.wstatus, e.log, b->second, o.time_s);
        if (c.empty()) {  // a baseline that ran: it is no run under a limit
            std::filesystem::remove(e.r.log);
            continue;
        }
        table[family][c] += 1;
        if (is_finding(c)) {
            char line[1024];
            std::snprintf(line, sizeof line, "%-16s %s %s at %ld MB  %s capped %zu %ld %g %d  (log %s)", c.c_str(), family.c_str(),
                          all[e.r.job.model].file, e.r.job.cap_mb, self, e.r.job.model, e.r.job.cap_mb, o.seconds,
                          o.threads, e.r.log.c_str());
            findings.emplace_back(line);
            std::fprintf(stderr, "finding: %s\n", line);
        } else {
            std::filesystem::remove(e.r.log);
        }
    }
    // The table: per family, each outcome's count, the peak memory and the longest process.
    std::ostringstream report;
    int total = 0;
    for (const auto & [family, outcomes] : table) {
        int n = 0;
        for (const auto & kv : outcomes) n += kv.second;
        total += n;
        report << family << " (" << n << (o.caps_road ? " runs" : " mutants") << ", peak " << peak_kb[family] / 1024 << " MB, longest "
               << static_cast<int>(peak_s[family] + 0.5) << " s)\n";
        for (const auto & [c, count] : outcomes) report << "    " << count << "  " << c << "\n";
    }
    report << total << (o.caps_road ? " runs in " : " mutants in ") << static_cast<int>(std::chrono::duration<double>(Clock::now() - began).count())
           << " s; " << findings.size() << " findings\n";
    for (const auto & f : findings) report << f << "\n";
    std::fputs(report.str().c_str(), stdout);
    std::ofstream(work + "/report.txt") << report.str();
    return findings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char ** argv) {
    if (argc > 1 && std::string(argv[1]) == "one") return one(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "kit") return kit(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "capped") return capped(argc, argv);
    Options o;
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "caps") {
#if defined(__SANITIZE_ADDRESS__)
        std::fprintf(stderr, "the memory-cap road needs a build without AddressSanitizer (the ci or default preset)\n");
        return 2;
#endif
        o.caps_road = true;
        first = 2;
    }
    for (int i = first; i < argc; ++i) {
        const std::string a = argv[i];
        auto val = [&](const char * name) -> const char * {
            const std::string p = std::string("--") + name + "=";
            return a.rfind(p, 0) == 0 ? argv[i] + p.size() : nullptr;
        };
        if (const char * v = val("per-model")) o.per_model = std::atoi(v);
        else if (const char * v = val("large")) o.large = std::atoi(v);
        else if (const char * v = val("concurrent")) o.concurrent = std::atoi(v);
        else if (const char * v = val("jobs")) o.jobs = std::max(1, std::atoi(v));
        else if (const char * v = val("seconds")) o.seconds = std::atof(v);
        else if (const char * v = val("mem-mb")) o.mem_mb = std::atol(v);
        else if (const char * v = val("time-s")) o.time_s = std::atof(v);
        else if (const char * v = val("seed")) o.seed = std::strtoull(v, nullptr, 10);
        else if (const char * v = val("only")) o.only = v;
        else if (const char * v = val("out")) o.out = v;
        else if (const char * v = val("threads")) o.threads = std::max(1, std::atoi(v));
        else if (const char * v = val("caps")) {
            o.caps.clear();
            for (const char * p = v; *p != '\0';) {
                char * end = nullptr;
                const long cap = std::strtol(p, &end, 10);
                if (end == p || cap <= 0) {
                    std::fprintf(stderr, "bad --caps %s\n", v);
                    return 2;
                }
                o.caps.push_back(cap);
                p = *end == ',' ? end + 1 : end;
            }
        }
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    return drive(o, self.c_str());
}

// What model changes leave resident: the program's own model change (the model service, the engine manager, the
// punctuation and voice-activity engines, over the catalogue's models at full size, store-checked: see
// full_models.h) done ten times through the models, against a fresh load of the model it ends on, each in a
// process of its own. Goal: the resident memory after the switches within 15 % of the fresh load's. With
// --keep-memory the switches run as they did before memory was given back (no malloc_trim, the punctuation
// model kept), for comparison.
//
//   model_switch_bench [--switches=10] [--models=zh,nano,qwen3] [--keep-memory]
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.h"
#include "full_models.h"
#include "logging/log.h"
#include "model_store/catalog.h"
#include "model_store/model_store.h"
#include "model_store/ui_settings_adapter.h"
#include "platform/system/process_launcher.h"
#include "transcribe/engine/asr_model_service.h"
#include "transcribe/engine/hotword_engine_source.h"
#include "transcribe/recognizers/harkwell_cpp_engine.h"
#include "transcribe/recognizers/onnx_engines.h"
#include "transcribe/frontend/vad_engine.h"
#include "transcribe/punctuation/punctuation_engine.h"

// The parent starts this same binary as child processes, two for each model measured: one makes a
// single model change, the other a whole sequence ending on the same model. A child builds the
// service and what it depends on, applies its changes one at a time and prints its resident size,
// which the parent reads through a pipe and turns into a ratio. This flag is read both by the
// malloc_trim below and by the callback that releases punctuation; as each process has its own
// copy, the parent passes the option on to its children.
bool g_keep_memory = false;

// The program's calls of malloc_trim come here (the executable's definition comes first): passed on, unless the
// bench keeps the memory.
extern "C" int malloc_trim(size_t pad) {
    // 0 is malloc_trim's own answer for "nothing was given back", so callers see a valid result.
    if (g_keep_memory) return 0;
    using Trim = int (*)(size_t);
    // RTLD_NEXT searches the objects loaded after this one and so finds the C library's function;
    // calling malloc_trim by name here would recurse. The static keeps the lookup to the first
    // call that gets this far.
    static const auto real = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
    return real != nullptr ? real(pad) : 0;
}

namespace {

using namespace quorvel;
namespace fs = std::filesystem;
using asr_model_type::AsrModelType;

struct ModelCase {
    const char * key;
    const char * label;
    AsrModelType type;
};
const ModelCase kModels[] = {
    {"zh", "Paraformer-large zh + punctuation", AsrModelType::ParaformerChinese},
    {"en", "Paraformer-large en + punctuation", AsrModelType::ParaformerEnglish},
    {"sensevoice", "SenseVoice-Small", AsrModelType::SenseVoiceSmall},
    {"nano", "FunASR-Nano (GGUF Q8_0)", AsrModelType::FunAsrNano},
    {"qwen3", "Qwen3-ASR 1.7B (GGUF Q5_K_M)", AsrModelType::Qwen3Asr1_7B},
};

// The pointer refers into the constant table, so it stays valid for the whole run. Keys must match
// exactly; an unknown or empty key gives nullptr.
const ModelCase * model_of(const std::string & key) {
    for (const auto & m : kModels)
        if (key == m.key) return &m;
    return nullptr;
}

// Splits at commas and keeps empty words: "zh,nano" gives "zh" and "nano", while an empty text
// gives one empty word.
std::vector<std::string> words(const std::string & text) {
    std::vector<std::string> out;
    std::string::size_type at = 0;
    // The test is <= so that a trailing comma still yields its empty last word: for "zh," the
    // second pass starts at 3, the size of the text, finds no comma and ends the loop.
    while (at <= text.size()) {
        const auto comma = text.find(',', at);
        out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// The kernel gives VmRSS in kB; atol skips the blanks after the six characters of the label and
// stops before the unit.
long resident_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

class NoEvents final : public events::EventSink {
public:
    void emit(std::string_view, const Json &) override {}
};

// One process: the model changes of `order`, one after the other; prints the resident memory at the end.
int run_child(const std::vector<AsrModelType> & order) {
    // Standard output carries the result to the parent, so the log is kept off it.
    logging::init({.dir = {}, .to_stdout = false});
    // The process id gives each child a directory of its own, and anything left there by an
    // earlier process with the same id is removed first.
    const fs::path scratch = fs::path(BENCH_TMP) / ("switch-scratch-" + std::to_string(::getpid()));
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    runtime::Runtime rt({.io_threads = 2, .blocking_threads = 2});
    events::Events events(std::make_shared<NoEvents>());
    settings::SettingsStore settings{paths::DataDir(scratch)};
    model_store::ModelLocation location;
    bench::use_full_models(location);
    model_store::UiSettingsAdapter store_settings(settings);
    platform::system::FakeProcessLauncher launcher;
    const auto & catalog = model_store::builtin_catalog();
    model_store::ModelStore store(catalog, location, store_settings, events, [] { return false; }, launcher, rt);
    const transcribe::ModelDirLookup lookup = transcribe::catalog_model_lookup(location, catalog);
    transcribe::EngineConstructors constructors;
    transcribe::register_onnx_engines(constructors, lookup);
    transcribe::register_gguf_engine(constructors, lookup, transcribe::process_harkwell_library());
    transcribe::AsrEngineManager engines(rt, transcribe::engine_factory(constructors));
    transcribe::ModelSwitchGate gate([&] { return engines.shutting_down(); });
    { auto startup = gate.startup_lease(); }
    transcribe::EngineHotwordSource hot_source(engines);
    transcribe::HotwordRuntimeManager hotwords(
        hot_source, [&](std::string_view name) -> std::expected<fs::path, std::string> { return scratch / name; }, rt);
    transcribe::PunctuationEngineHolder punctuation(
        {.find_model_dir = [&] { return lookup(transcribe::kPunctuationModelDir); },
         .begin_native_job = transcribe::native_job_token_source(gate)});
    const transcribe::VadEnvironment vad_env{.find_model_dir = [&] { return lookup(transcribe::kVadModelDirName); },
                                             .begin_native_job = transcribe::native_job_token_source(gate)};
    // The callbacks capture the locals above by reference. The service is declared after them and
    // so destroyed before them; keep that order when adding a dependency.
    transcribe::AsrModelService service(transcribe::AsrServiceDeps{
        .runtime = rt,
        .settings = settings,
        .engines = engines,
        .gate = gate,
        .store = store,
        .hotwords = hotwords,
        .events = events,
        .ensure_punctuation = [&]() -> std::expected<void, std::string> {
            if (auto p = punctuation.get_instance(); !p) return std::unexpected(p.error());
            return {};
        },
        .ensure_vad = [&]() -> std::expected<void, std::string> {
            if (auto v = transcribe::VadEngine::get_instance(vad_env); !v) return std::unexpected(v.error());
            return {};
        },
        .release_punctuation = [&] {
            // With --keep-memory the request to release is ignored, so the holder is not told to
            // let its model go.
            if (!g_keep_memory) (void)punctuation.release();
        },
        .gpu_devices = [] { return std::vector<transcribe::GgufGpuDevice>{}; },
        .show_window = [](std::string_view) -> std::expected<void, std::string> { return {}; },
    });
    for (const AsrModelType t : order) {
        // get() waits for the change to finish, so the changes never overlap. A failed one ends
        // the child with status 1, which the parent reads as a failed measurement.
        auto changed = rt.spawn(service.apply_asr_change({transcribe::AsrChange::ModelType{t}})).get();
        if (!changed) {
            std::fprintf(stderr, "switch to %s failed: %s\n", std::string(asr_model_type::to_name(t)).c_str(),
                         changed.error().to_log_string().c_str());
            return 1;
        }
    }
    // Measured before the unload below, while the last model is still in use; after it, the figure
    // would no longer show what a model in use costs.
    std::printf("RSS %ld\n", resident_kb());
    std::fflush(stdout);
    (void)rt.spawn(engines.unload()).get();
    rt.shutdown();
    fs::remove_all(scratch);
    return 0;
}

// Runs this program again with `args` and returns the resident kB it printed, -1 on failure.
long child_rss(const std::vector<std::string> & args) {
    int out[2];
    if (::pipe(out) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // This link names the running executable whatever the working directory or argv[0] was.
        // The pointers collected below point into these strings, so the vector must not change
        // once they are taken.
        std::vector<std::string> argv{"/proc/self/exe"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> c;
        for (auto & s : argv) c.push_back(s.data());
        c.push_back(nullptr);
        ::execv(c[0], c.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[256];
    // Reads to end of file before waiting for the child: a child blocked on a full pipe would
    // never exit. The end is seen only because the parent has closed its own write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The last match is taken, so other output before the result does no harm: "RSS 812345" gives
    // 812345, four characters past the match.
    const auto at = text.rfind("RSS ");
    // A signal, a failed change and the 127 of a failed exec all end here.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || at == std::string::npos) return -1;
    return std::atol(text.c_str() + at + 4);
}

}  // namespace

int main(int argc, char ** argv) {
    bench::start_as_the_app(argv);
    int switches = 10;
    std::vector<std::string> keys{"zh", "nano", "qwen3"};
    std::vector<AsrModelType> child;
    bool is_child = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--switches=", 0) == 0) switches = std::max(1, std::atoi(a.c_str() + 11));
        else if (a.rfind("--models=", 0) == 0) keys = words(a.substr(9));
        else if (a == "--keep-memory") g_keep_memory = true;
        else if (a.rfind("--child=", 0) == 0) {
            // Kept apart from the list, so that a --child without a known key still runs as a
            // child and does not start the whole bench again.
            is_child = true;
            for (const auto & k : words(a.substr(8)))
                if (const auto * m = model_of(k)) child.push_back(m->type);
        } else {
            std::fprintf(stderr, "usage: %s [--switches=10] [--models=zh,nano,qwen3] [--keep-memory]\n", argv[0]);
            return 2;
        }
    }
    if (is_child) return run_child(child);
    // The table loop dereferences model_of without a test, so unknown keys have to be refused
    // here.
    for (const auto & k : keys)
        if (!model_of(k)) {
            std::fprintf(stderr, "unknown model %s\n", k.c_str());
            return 2;
        }
    if (!bench::ensure_full_models()) {
        std::fprintf(stderr, "could not write the models\n");
        return 1;
    }
    std::printf("resident memory after %d model changes through %zu full-size models (the program's model change, "
                "store-checked files%s), against a fresh load of the model in use; goal: within 15 %%\n",
                switches, keys.size(), g_keep_memory ? "; freed memory kept and the punctuation model held, as before" : "");
    std::printf("%-36s %12s %14s %8s %s\n", "model in use", "fresh MB", "switched MB", "ratio", "(<= 1.15)");
    for (std::size_t last = 0; last < keys.size(); ++last) {
        const ModelCase & m = *model_of(keys[last]);
        if (const std::string refused = bench::refused_by_the_store(m.type); !refused.empty()) {
            std::printf("%s: the model store does not accept %s\n", m.label, refused.c_str());
            continue;
        }
        // The models in turn, ending on this one: `switches` changes after the first load.
        std::vector<std::string> turn(static_cast<std::size_t>(switches) + 1);
        // Fills the list from its end backwards. With zh, nano, qwen3, 10 switches and last = 0,
        // the 11 entries end in nano, qwen3, zh and begin with qwen3. The added product is a
        // multiple of the key count, so it leaves the remainder alone but keeps the unsigned
        // subtraction from going below zero.
        for (std::size_t j = 0; j < turn.size(); ++j) turn[turn.size() - 1 - j] = keys[(last + keys.size() * turn.size() - j) % keys.size()];
        std::string order;
        for (const auto & k : turn) order += (order.empty() ? "" : ",") + k;
        const auto args = [](std::string child) {
            std::vector<std::string> a{std::move(child)};
            if (g_keep_memory) a.emplace_back("--keep-memory");
            return a;
        };
        // The fresh load takes the same path as the long sequence, with one entry in its order, so
        // both figures include the same surrounding services.
        const long fresh = child_rss(args("--child=" + keys[last]));
        const long switched = child_rss(args("--child=" + order));
        // 0 marks a failed measurement and is printed as "NOT met". Otherwise 880000 kB against
        // 800000 kB gives 1.10, which meets the goal.
        const double ratio = fresh > 0 && switched > 0 ? static_cast<double>(switched) / static_cast<double>(fresh) : 0.0;
        std::printf("%-36s %12.1f %14.1f %8.2f %s   (%s)\n", m.label, fresh / 1024.0, switched / 1024.0, ratio,
                    ratio > 0 && ratio <= 1.15 ? "met" : "NOT met", order.c_str());
        std::fflush(stdout);
    }
    return 0;
}

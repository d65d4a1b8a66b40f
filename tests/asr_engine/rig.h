/*
 * Builds a whole speech-model stack inside one Rig, so a test can drive start-up, model changes
 * and commands and then read what was published. Calls go through AsrModelService to the engine
 * manager, the switch gate and the model store, which fetches missing files from Hub over HTTP;
 * events of the store and the service end in one RecordingSink. All of it shares one Runtime, and
 * the awaiting helpers hold the test thread until their coroutine has ended. Model files and the
 * selection have to be in place before the start-up runs, as start_ready() does it.
 */
#pragma once
// The speech-model services wired over a scratch data directory, a tiny catalogue, a loopback model
// hub, the fake engine factory and fake companion engines.
#include <httplib.h>

#include <map>
#include <thread>

#include "transcribe/engine/asr_runtime_state.h"
#include "settings/settings_store.h"
#include "platform/system/process_launcher.h"
#include "fakes.h"
#include "transcribe/engine/asr_model_command.h"
#include "transcribe/engine/hotword_engine_source.h"
#include "transcribe/engine/startup.h"

namespace enginetest {

namespace ms = quorvel::model_store;
namespace settings = quorvel::settings;
using quorvel::events::Events;
using quorvel::events::RecordingSink;
using nlohmann::json;
namespace ipc = quorvel::ipc;

// Each model type has its own one-file recognition model; every type needs the VAD model, the
// Paraformer types also the punctuation model.
inline ms::Catalog tiny_catalog() {
    // The lists in req hold positions in this vector, so the push order matters: 0 to 5 are the
    // recognition models, 6 is the VAD model and 7 the punctuation model. Type 1 therefore needs
    // {1, 6, 7} and type 4 needs {4, 6}. The test on i < 3 relies on the Paraformer types having
    // the lowest indexes.
    std::vector<ms::ModelSpec> all;
    for (std::size_t i = 0; i < 6; ++i)
        all.push_back({"rec-" + std::to_string(i), "test/rec-" + std::to_string(i), "v1", {{"model.bin", 10 + i}}});
    all.push_back({"vad", "test/vad", "v1", {{"vad.bin", 5}}});
    all.push_back({"punc", "test/punc", "v1", {{"punc.bin", 7}, {"conf/config.yaml", 3}}});
    ms::Catalog::Required req;
    for (std::size_t i = 0; i < 6; ++i) {
        req[i] = {i, 6};
        if (i < 3) req[i].push_back(7);
    }
    return ms::Catalog(std::move(all), req);
}

// A model hub on 127.0.0.1 that serves every catalogue file with its exact size, or 404 for all.
class Hub {
public:
    explicit Hub(const ms::Catalog & catalog) {
        // The key joins repository and path with a bar, as the handler does with the URL and the
        // FilePath parameter: "test/punc|conf/config.yaml". The map is filled before the server
        // thread starts and only read afterwards, so it needs no lock.
        for (const auto & spec : catalog.all())
            for (const auto & f : spec.files) files_[spec.repo_id + "|" + f.path] = std::string(f.size, 'x');
        server_.Get(R"(/api/v1/models/(.+)/repo)", [this](const httplib::Request & req, httplib::Response & res) {
            // Counted before the lookup, so refused requests count too, and zero means that no
            // file was asked for.
            ++requests;
            auto it = files_.find(std::string(req.matches[1]) + "|" + req.get_param_value("FilePath"));
            if (failing || it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        // Binding is done here and listening on the thread, so the port is known once the
        // constructor returns. The wait for is_running() keeps a download, or the stop() of the
        // destructor, from coming before the server runs.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Hub() {
        // stop() makes listen_after_bind return; without it join() would not end.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    std::atomic<bool> failing{false};
    std::atomic<int> requests{0};

private:
    std::map<std::string, std::string> files_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Keeps only a reference, so the SettingsStore has to outlive it. Each getter loads the settings
// again, which is why a select() made after the Rig was built is seen by the model store.
class StoreSettingsOver final : public ms::StoreSettings {
public:
    explicit StoreSettingsOver(settings::SettingsStore & s) : s_(s) {}
    std::string asr_model_type() const override { return s_.load_ui_settings().asr_model_type; }
    std::optional<std::string> model_cache_dir() const override { return s_.load_ui_settings().model_cache_dir; }
    std::expected<void, std::string> save_model_cache_dir(const std::string & shown) override {
        auto r = s_.update_ui_settings([&](settings::UiSettings & u) { u.model_cache_dir = shown; });
        if (!r) return std::unexpected(r.error());
        return {};
    }

private:
    settings::SettingsStore & s_;
};

// Many lambdas here capture this, and the services hold references to sibling members, so a Rig
// has to stay at the address where it was built.
struct Rig {
    explicit Rig(fs::path d)
        : dir(std::move(d)),
          settings(quorvel::paths::DataDir(dir / "data")),
          store(catalog, location, store_settings, Events(sink), [] { return false; }, launcher, rt,
                store_options(hub.url())),
          hotwords(hot_source, [this](std::string_view name) { return settings.data_dir().resolve(name); }, rt),
          service(AsrServiceDeps{
              .runtime = rt,
              .settings = settings,
              .engines = engines,
              .gate = gate,
              .store = store,
              .hotwords = hotwords,
              .events = Events(sink),
              .ensure_punctuation = [this] { return companion(punct_calls, punct_fail); },
              .ensure_vad = [this] { return companion(vad_calls, vad_fail); },
              .release_punctuation = [this] { ++punct_releases; },
              .gpu_devices = [this] { return gpus; },
              .show_window =
                  [this](std::string_view label) -> std::expected<void, std::string> {
                  std::lock_guard l(mu);
                  shown.emplace_back(label);
                  return {};
              },
          }),
          specs(asr_model_command_specs(service)) {
        // complete() writes to the same "models" directory; if the two paths differed, installed
        // models would look absent and be downloaded.
        location.set_base_dir(dir / "models");
    }
    // Background work (downloads, reconciliations) ends before the services it uses go.
    ~Rig() { rt.shutdown(); }

    static ms::ModelStoreOptions store_options(std::string url) {
        ms::ModelStoreOptions o;
        o.downloader.hub_base_url = std::move(url);
        // With 5 ms between attempts, a download that the hub refuses still fails quickly.
        o.downloader.timing.retry_wait = std::chrono::milliseconds(5);
        return o;
    }

    // Plays the load of a companion engine. The call is counted first, so failed loads count as
    // well. An empty text means success, "bad_alloc" throws, and other text comes back as the
    // error. The text is read without a lock, so set it before the start-up begins.
    std::expected<void, std::string> companion(std::atomic<int> & calls, const std::string & fail) {
        ++calls;
        if (fail == "bad_alloc") throw std::bad_alloc();  // as a load under an address-space cap
        if (!fail.empty()) return std::unexpected(fail);
        return {};
    }

    // Writes every file a model type needs into the store.
    void complete(AsrModelType t) {
        // The files get the sizes the catalogue states, so the store takes the model as installed
        // and asks the hub for nothing. Parent directories are created because a path may be
        // nested, as conf/config.yaml is.
        for (const auto * spec : catalog.required_models(t))
            for (const auto & f : spec->files) {
                auto p = dir / "models" / spec->dir_name / f.path;
                fs::create_directories(p.parent_path());
                std::ofstream(p, std::ios::binary) << std::string(f.size, 'x');
            }
    }
    void select(AsrModelType t) {
        // Only the saved choice changes here; no engine is loaded. ASSERT_TRUE leaves just this
        // function, so the calling test goes on after a failure.
        ASSERT_TRUE(settings.update_ui_settings([&](settings::UiSettings & u) { u.asr_model_type = to_name(t); }));
    }
    // A start-up that loaded `t`; the events it sent are cleared.
    void start_ready(AsrModelType t) {
        // Files and selection come before the start-up because it reads both. Clearing the sink
        // last lets a test count only the events of its own actions.
        complete(t);
        select(t);
        run_startup();
        ASSERT_EQ(service.runtime_state().status, AsrStatus::Ready);
        sink->clear();
    }
    // The start-up body, awaited here.
    void run_startup() { await_on(rt, run_startup_initialization(service, gate.startup_lease())); }
    std::expected<void, quorvel::error::CommandError> apply(AsrChange change) {
        return await_on(rt, service.apply_asr_change(std::move(change)));
    }
    // Empty when no engine is loaded. A snapshot that is kept holds the engine as a recognition
    // does, so a model switch waits until it is dropped.
    std::optional<EngineSnapshot> snapshot() { return await_on(rt, engines.get_engine_snapshot()); }

    // Runs a row as the dispatcher would (an asynchronous one as a coroutine on the run time) and
    // waits for its answer.
    ipc::Result call(const std::string & name, const json & args = json::object()) {
        // The first row with the name answers. An unknown name marks the test as failed but lets
        // it go on with an error result.
        for (const auto & s : specs)
            if (s.name == name) return s.mode == ipc::Mode::Async ? await_on(rt, s.async_handler(args)) : s.handler(args);
        ADD_FAILURE() << "no command " << name;
        return std::unexpected(ipc::Failure{std::string("unknown")});
    }
    std::vector<quorvel::Json> statuses() { return sink->payloads("asr-engine-status"); }
    // Copied under the lock, as show_window may append from a runtime thread at the same time.
    std::vector<std::string> shown_windows() {
        std::lock_guard l(mu);
        return shown;
    }
    settings::UiSettings saved() { return settings.load_ui_settings(); }

    // Members are built in the order of these declarations, not in that of the initialiser list,
    // and the constructor depends on it: the store needs the sink, the catalogue and the hub's
    // URL, the service needs the store and the hotword manager, and the specs need the service.
    // Destruction runs the other way round. Moving a field can leave a service with a reference to
    // something not yet built or already gone.
    fs::path dir;
    quorvel::runtime::Runtime rt{{.io_threads = 1, .blocking_threads = 4}};
    FakeFactory factory;
    AsrEngineManager engines{rt, factory.fn()};
    ModelSwitchGate gate{[this] { return engines.shutting_down(); }};
    settings::SettingsStore settings;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    ms::Catalog catalog = tiny_catalog();
    ms::ModelLocation location;
    StoreSettingsOver store_settings{settings};
    Hub hub{catalog};
    quorvel::platform::system::FakeProcessLauncher launcher;
    ms::ModelStore store;
    EngineHotwordSource hot_source{engines};
    HotwordRuntimeManager hotwords;
    // Atomic because the companion callbacks may run on runtime threads while the test reads the
    // counts.
    std::atomic<int> punct_calls{0}, vad_calls{0}, punct_releases{0};
    std::string punct_fail, vad_fail;
    std::vector<GgufGpuDevice> gpus;
    std::mutex mu;
    std::vector<std::string> shown;
    AsrModelService service;
    std::vector<ipc::CommandSpec> specs;
};

// Success gives "(ok)", so a single comparison covers both outcomes and prints the key when it
// fails.
inline std::string error_key(const std::expected<void, quorvel::error::CommandError> & r) {
    return r ? std::string("(ok)") : r.error().error_key;
}

}  // namespace enginetest

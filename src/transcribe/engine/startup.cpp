/*
 * Brings the saved speech model into use when the application starts, in a detached coroutine that
 * holds the gate's start-up lease. The body reads the settings, publishes the chosen model as the
 * target, downloads incomplete files, then loads the engine and after it the companions that model
 * needs. A download or load that fails ends the run through one shared path, which publishes an
 * error and gives the lease back. After a load, good or bad, the gate learns the outcome before
 * the lease goes.
 */
#include "transcribe/engine/startup.h"

#include <sys/stat.h>

#include "logging/log.h"
#include "window/labels.h"

namespace quorvel::transcribe {
namespace {

const logging::Logger startup_log{"quorvel_lib::transcribe::startup"};

// Ends a start-up that failed: target_model is cleared because nothing is being loaded any more,
// while saved_model keeps the user's choice. The lease goes back through the release callback, so
// callers must finish with the gate and the engines first.
void fail(AsrModelService & service, StartupLease & lease, const error::ErrorRow & row,
          std::optional<std::string> reason = std::nullopt) {
    service.publish_runtime_state_with_release(
        [&](AsrRuntimeState & s) {
            s.status = AsrStatus::Error;
            s.error_key = row.key;
            s.error_message = row.message;
            s.error_reason = std::move(reason);
            s.target_model.reset();
        },
        [&] { lease.release(); });
}

// First installation (no ui_settings.json yet): the tour opens before the model is there, so a
// first start that has to download, or cannot, still greets the user and leads somewhere; the
// tour's dictation steps wait for the model themselves.
asio::awaitable<void> show_onboarding_on_first_install(AsrServiceDeps & deps) {
    auto path = deps.settings.data_dir().resolve("ui_settings.json");
    if (!path) co_return;
    struct stat st{};
    // A file that exists means an earlier run, so the window stays shut; an unresolvable path
    // above counts the same way.
    if (::stat(path->c_str(), &st) == 0) co_return;
    startup_log.info("[引导] 检测到首次安装，显示引导窗口");
    if (!deps.show_window) co_return;
    // Window work waits for the main thread: not on an io thread.
    auto show = [&deps] { return deps.show_window(window::kOnboarding); };
    if (auto shown = co_await deps.runtime.run_blocking(std::move(show)); !shown)
        startup_log.warn("[引导] 显示引导窗口失败: {}", shown.error());
}

}  // namespace

asr_model_type::AsrModelType selected_model_type(std::string_view text) {
    return asr_model_type::asr_model_type_from_name(text).value_or(asr_model_type::AsrModelType::ParaformerChinese);
}

void spawn_startup_initialization(AsrModelService & service) {
    auto & deps = service.deps();
    // Attached before the body starts, because busy flips before that are counted but not sent.
    deps.gate.attach_events(deps.events);
    // Detached: nobody waits for the start-up.
    deps.runtime.spawn_detached(run_startup_initialization(service, deps.gate.startup_lease()));
}

// The lease is a by-value parameter, so it lives in the coroutine frame and goes back even when an
// exception ends the body. service is only referenced and must outlive the detached run.
asio::awaitable<void> run_startup_initialization(AsrModelService & service, StartupLease lease) {
    auto & deps = service.deps();
    startup_log.info("==================== 开始初始化ASR引擎 ====================");
    auto read_settings = [&deps] { return deps.settings.load_ui_settings(); };
    const auto settings = co_await deps.runtime.run_blocking(std::move(read_settings));
    const auto selected = selected_model_type(settings.asr_model_type);
    service.publish_runtime_state([&](AsrRuntimeState & s) {
        s.saved_model = selected;
        s.target_model = selected;
    });
    startup_log.info("当前选中的 ASR 模型: {} (配置: {})", to_name(selected), settings.asr_model_type);
    co_await show_onboarding_on_first_install(deps);

    if (!deps.store.is_ready(selected)) {
        startup_log.info("检测到选中模型未下载完整，开始自动下载...");
        if (auto got = co_await deps.store.download_models(selected); !got) {
            startup_log.error("❌ 模型下载失败: {}", got.error().text);
            // The gate gets no reason here: the cause travels as a key in error_reason of the
            // published state.
            fail(service, lease, {0, "settings.download_failed", "模型下载失败，请重试"},
                 model_store::download_reason_key(got.error().reason));
            co_return;
        }
        startup_log.info("✅ 选中模型下载完成");
    }

    startup_log.info("✅ 模型文件检查通过，开始加载到内存...");
    startup_log.info("初始化 ASR 引擎，模型类型: {}", to_name(selected));
    if (auto loaded =
            co_await deps.engines.init_with_model(selected, settings.gguf_acceleration, settings.asr_language(selected));
        !loaded) {
        startup_log.error("❌ ASR引擎加载失败: {}", loaded.error());
        // Set while the lease is still held: once it is released, refused work is told this reason
        // instead of being asked to choose a model.
        deps.gate.set_unavailable("ASR引擎加载失败: " + loaded.error());
        fail(service, lease, error::rows::model_load_failed);
        co_return;
    }
    startup_log.info("✅ ASR引擎加载成功");

    struct Companion {
        bool needed;
        const std::function<std::expected<void, std::string>()> & ensure;
        const char * name;
    };
    const Companion companions[] = {
        {is_paraformer(selected), deps.ensure_punctuation, "标点引擎"},
        {true, deps.ensure_vad, "VAD引擎"},
    };
    for (const auto & c : companions) {
        if (!c.needed) continue;
        if (c.ensure) {
            if (auto made = co_await service.ensure(c.ensure); !made) {
                startup_log.error("❌ {}加载失败: {}", c.name, made.error());
                // The recogniser is loaded by now but is not offered without its companion, so it
                // is unloaded before the failure is published.
                co_await deps.engines.unload();
                deps.gate.set_unavailable(fmt::format("{}加载失败: {}", c.name, made.error()));
                fail(service, lease, error::rows::model_load_failed);
                co_return;
            }
        }
        startup_log.info("✅ {}加载成功", c.name);
    }

    startup_log.info("✅ 所有引擎加载成功，已就绪");
    // Ready comes before the release. The other way round, work arriving between the two would
    // find the gate neither loading nor ready and be refused.
    deps.gate.set_ready(true);
    service.publish_runtime_state_with_release(
        [&](AsrRuntimeState & s) {
            s.status = AsrStatus::Ready;
            s.error_key.reset();
            s.error_message.reset();
            s.error_reason.reset();
            s.target_model.reset();
            s.loaded_model = selected;
        },
        [&] { lease.release(); });
    deps.hotwords.schedule_reconcile("asr_ready");
}

}  // namespace quorvel::transcribe

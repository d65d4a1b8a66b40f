/*
 * Finds audio input devices by name, for resolving the one microphone a capture opens and for
 * listing the selectable ones. The resolver reads the selected name through a callback, looks it
 * up with find_device_by_name or takes the host's default, and from_device adds the configuration
 * it is opened with. Listing walks the devices and collects distinct names instead. Errors travel
 * as text in std::expected, and the command sends its host query through LimitedCalls, so a query
 * that outlasts the limit becomes a failure of its own.
 */
#include "microphone/microphone.h"

#include <algorithm>

#include <fmt/format.h>

#include "logging/log.h"

namespace quorvel::microphone {

namespace {
const logging::Logger & log() {
    static const logging::Logger l{"quorvel_lib::microphone"};
    return l;
}
}  // namespace

std::expected<ResolvedMicrophone, std::string> ResolvedMicrophone::from_device(audio::AudioHost & host,
                                                                               const audio::DeviceHandle & device,
                                                                               std::string name) {
    auto config = host.default_input_config(device);
    if (!config) return std::unexpected(fmt::format("获取麦克风配置失败({}): {}", name, config.error()));
    log().info("[Microphone] 本次解析设备: {}", name);
    return ResolvedMicrophone{std::move(name), device, *config};
}

std::expected<ResolvedMicrophone, std::string> MicrophoneResolver::resolve() const {
    // Both steps always run, so the selection is read even when the default lookup is useless.
    auto default_device = host_.default_input_device();
    std::string default_name;
    if (default_device) {
        auto n = host_.device_name(*default_device);
        // An unreadable name does not cost the device: the name is only a label here, so a
        // constant stands in for it.
        default_name = n ? *n : std::string(kSystemDefaultName);
    }
    const auto selected = selected_ ? selected_() : std::nullopt;

    if (selected) {
        auto device = find_device_by_name(host_, *selected);
        if (!device) return std::unexpected(fmt::format("选择的麦克风不存在或已断开: {}", *selected));
        return ResolvedMicrophone::from_device(host_, *device, *selected);
    }
    if (!default_device) return std::unexpected(std::string("系统没有默认音频输入设备"));
    return ResolvedMicrophone::from_device(host_, *default_device, default_name);
}

std::optional<audio::DeviceHandle> find_device_by_name(audio::AudioHost & host, std::string_view name) {
    if (auto d = host.default_input_device()) {
        if (auto n = host.device_name(*d); n && *n == name) return d;
    }
    auto all = host.devices();
    // A failed enumeration looks the same to the caller as no match; resolve() reports both as a
    // missing microphone.
    if (!all) return std::nullopt;
    for (const auto & d : *all) {
        if (!host.supports_input(d)) continue;
        if (auto n = host.device_name(d); n && *n == name) return d;
    }
    return std::nullopt;
}

std::expected<std::vector<AvailableMicrophoneInfo>, std::string> list_available_microphones(audio::AudioHost & host) {
    std::optional<std::string> default_name;
    if (auto d = host.default_input_device()) {
        if (auto n = host.device_name(*d)) default_name = *n;
    }
    std::vector<std::string> names;
    // The default goes in before the walk, so the duplicate check below drops it when the host
    // lists it again. With default B and devices A, B, A the names end up as B, A.
    if (default_name) names.push_back(*default_name);

    auto all = host.devices();
    if (!all) return std::unexpected(fmt::format("枚举麦克风失败: {}", all.error()));
    for (const auto & d : *all) {
        if (!host.supports_input(d)) continue;
        auto n = host.device_name(d);
        if (!n || std::ranges::find(names, *n) != names.end()) continue;
        names.push_back(*n);
    }

    std::vector<AvailableMicrophoneInfo> out;
    out.reserve(names.size());
    for (auto & n : names) {
        // Compared before the move on the next line, which leaves n without a dependable value.
        const bool is_default = default_name && *default_name == n;
        out.push_back({std::move(n), is_default});
    }
    return out;
}

std::string no_answer_text(std::chrono::milliseconds limit) {
    return fmt::format("声音服务器在 {} 毫秒内没有应答", limit.count());
}

// The returned commands keep references to both arguments, which must outlive them.
std::vector<ipc::CommandSpec> microphone_commands(audio::AudioHost & host, runtime::LimitedCalls & sound_calls) {
    return {
        ipc::async_command("list_available_microphones",
                           [&host, &sound_calls](nlohmann::json) -> ipc::AsyncResult {
                               auto query = [&host] { return list_available_microphones(host); };
                               auto list = co_await sound_calls.call(std::move(query));
                               if (!list) {
                                   auto e = "枚举麦克风失败: " + no_answer_text(sound_calls.limit());
                                   log().warn("[Microphone] {}", e);
                                   co_return std::unexpected(ipc::Failure(std::move(e)));
                               }
                               // Two layers: the outer expected was empty when no answer came in
                               // time, the inner one carries the listing's own error, and **list
                               // is the vector.
                               if (!*list) co_return std::unexpected(ipc::Failure(list->error()));
                               auto arr = Json::array();
                               for (const auto & m : **list) arr.push_back(m.to_json());
                               co_return arr;
                           }),
    };
}

}  // namespace quorvel::microphone

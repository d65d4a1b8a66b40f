/*
 * Offers the update steps as shell commands to a page. A check stores the release it finds in the
 * shell's resource table and gives the page an id; the later commands use that id to reach the
 * same object, which holds the archive between download and install. Handlers look up their
 * arguments at once and pass the slow work to `spawn`, whose job settles the reply.
 */
#include "updater/plugin.h"

#include <mutex>

#include "logging/log.h"
#include "logging/peer_text.h"

namespace quorvel::updater {

using nlohmann::json;

namespace {

const logging::Logger plugin_log{"quorvel_lib::updater"};

// The update a page holds by resource id, with its archive once downloaded.
struct PendingUpdate {
    Release release;
    // Guards `archive` only. `release` is filled in before the object is shared and merely read
    // afterwards.
    std::mutex mu;
    std::optional<std::string> archive;
};

std::shared_ptr<PendingUpdate> pending(platform::shell::Shell & shell, const platform::shell::IpcCall & call) {
    // A missing rid becomes a JSON null, so it fails the next test just as a string or a negative
    // number does.
    const auto rid = call.args.value("rid", json());
    if (!rid.is_number_unsigned()) return nullptr;
    return shell.resources().get<PendingUpdate>(rid.get<std::uint32_t>());
}

// The callbacks share ownership of the channel, so it lives as long as they do. Without a channel
// both stay empty. If the server states no length, contentLength is null.
DownloadProgress progress_to(std::shared_ptr<platform::shell::Channel> channel) {
    if (!channel) return {};
    return {[channel](std::optional<std::uint64_t> len) {
                channel->send({{"event", "Started"}, {"data", {{"contentLength", len ? json(*len) : json()}}}});
            },
            [channel](std::size_t n) { channel->send({{"event", "Progress"}, {"data", {{"chunkLength", n}}}}); }};
}

std::expected<void, std::string> fetch(const Updater & updater, PendingUpdate & p, const std::shared_ptr<platform::shell::Channel> & channel) {
    auto archive = updater.download(p.release, progress_to(channel));
    if (!archive) return std::unexpected(archive.error());
    if (channel) {
        channel->send({{"event", "Finished"}});
        channel->close();
    }
    // Locked only after the transfer, so a long download does not block other users of the object.
    // A repeated download replaces the archive.
    std::lock_guard lock(p.mu);
    p.archive = std::move(*archive);
    return {};
}

std::expected<void, std::string> install(const Updater & updater, PendingUpdate & p) {
    // Held for the whole install, so a second install of the same update waits and the archive
    // cannot change meanwhile.
    std::lock_guard lock(p.mu);
    if (!p.archive) return std::unexpected(std::string("更新包尚未下载"));
    return updater.install(p.release, *p.archive);
}

void answer(const std::shared_ptr<platform::shell::Reply> & reply, const std::expected<void, std::string> & r) {
    if (r) reply->resolve(nullptr);
    else {
        plugin_log.error("[更新] {}", logging::peer_text(r.error()));
        reply->reject(r.error());
    }
}

}  // namespace

void register_updater_plugin(platform::shell::Shell & shell, std::shared_ptr<const Updater> updater, Spawn spawn) {
    // The handlers and the check job keep this raw pointer, so the shell must outlive them.
    auto * sh = &shell;
    shell.add_plugin_command("plugin:updater|check", [sh, updater, spawn](platform::shell::IpcCall call) {
        spawn([sh, updater, reply = call.reply] {
            auto r = updater->check();
            if (!r) {
                plugin_log.warn("[更新] 检查更新失败: {}", logging::peer_text(r.error()));
                reply->reject(r.error());
                return;
            }
            // Success without a release means nothing newer is offered; the page gets null.
            if (!*r) {
                reply->resolve(nullptr);
                return;
            }
            auto p = std::make_shared<PendingUpdate>();
            p->release = std::move(**r);
            const auto & rel = p->release;
            json meta = {{"currentVersion", rel.current_version}, {"version", rel.version}, {"date", rel.date},
                         {"body", rel.body},                       {"rawJson", rel.raw}};
            // Comes after the release is filled in, since from here on other commands can reach
            // the object through its id.
            meta["rid"] = sh->resources().add(p);
            plugin_log.info("[更新] 发现新版本 {}", logging::peer_text(rel.version));
            reply->resolve(std::move(meta));
        });
    });
    // Builds the three commands from two flags: download only, install only, or both in that
    // order.
    auto with_pending = [sh, updater, spawn](bool download, bool install_after) {
        return [sh, updater, spawn, download, install_after](platform::shell::IpcCall call) {
            auto p = pending(*sh, call);
            if (!p) {
                call.reply->reject(std::string("resource id invalid"));
                return;
            }
            auto channel = download ? call.channel("onEvent") : nullptr;
            // The job holds `p` itself, so the update survives even if its id is dropped from the
            // table while the job runs.
            spawn([updater, p, channel, download, install_after, reply = call.reply] {
                // No download for an update that could not be installed.
                if (install_after)
                    if (auto own = updater->check_install_dir(); !own) return answer(reply, own);
                // A failed download ends the job, so an archive left from an earlier download is
                // not installed in its place.
                if (download)
                    if (auto r = fetch(*updater, *p, channel); !r) return answer(reply, r);
                answer(reply, install_after ? install(*updater, *p) : std::expected<void, std::string>{});
            });
        };
    };
    shell.add_plugin_command("plugin:updater|download", with_pending(true, false));
    shell.add_plugin_command("plugin:updater|install", with_pending(false, true));
    shell.add_plugin_command("plugin:updater|download_and_install", with_pending(true, true));
}

}  // namespace quorvel::updater

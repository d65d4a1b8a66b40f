/*
 * Downloads models from a test hub into scratch directories and checks what ends up on disk, in
 * the recorded events and in the answers to callers. The first two tests go through ModelStore,
 * whose lock puts downloads and deletions one after another; the last drives a Downloader directly
 * to measure the transfer alone. The hub's handlers steer each scenario: one holds its answer back
 * until the test lets go, another streams from a file without loading it whole. Events collect in
 * a RecordingSink that is read once the work has finished.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iostream>

#include "hub.h"
#include "model_store/commands.h"
#include "support.h"

using namespace msupport;
using namespace std::chrono_literals;

namespace store_download_test {
using nlohmann::json;
namespace {

TEST(DownloadModels, HoldsTheStoreLockForTheWholeRunAndQueuesInArrivalOrder) {
    const auto root = scratch_dir();
    const auto store = root / "store";
    ModelLocation location;
    location.set_base_dir(store);
    TestHub hub;
    FakeSettings settings;
    auto sink = std::make_shared<quorvel::events::RecordingSink>();
    ModelStoreOptions options;
    options.downloader.hub_base_url = hub.base_url();
    options.downloader.timing = {20ms, 100ms, 10000ms};
    Runtime rt{{.io_threads = 1, .blocking_threads = 2}};
    ModelStore ms(small_catalog(), location, settings, quorvel::events::Events(sink), [] { return false; },
                  idle_launcher(), rt, options);
    const auto rows = commands(ms);
    // Started as the dispatcher starts them: coroutines on the (single) io thread, never waited on there.
    auto command = [&](std::string_view name, json args) {
        // The iterator is dereferenced directly, so name must be one of the table's rows.
        const auto & row = *std::find_if(rows.begin(), rows.end(), [&](auto & r) { return r.name == name; });
        return rt.spawn(row.async_handler(std::move(args)));
    };

    // ParaformerChinese needs rec, vad and punc. With b.bin at its catalogue size of 300 and the
    // other two entries complete, a.bin (1000 bytes) is the one file left to fetch, which is why
    // the request count at the end can be exactly 1.
    write_file(store / "rec" / "b.bin", content(300));
    put_complete(store, spec_named(small_catalog(), "vad"));
    put_complete(store, spec_named(small_catalog(), "punc"));
    const auto a = content(1000, 3);
    // Keeps the first download in flight: the handler sends nothing until the promise is set, so
    // the store lock stays held while the other commands queue up. The wait is bounded, so the
    // handler does not block for good if the test stops early.
    std::promise<void> release;
    auto released = release.get_future().share();
    hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        released.wait_for(5s);
        hub.send_file(res, r, a);
    });

    // The loop below waits for the first request, which shows that this run already holds the lock
    // and is waiting on the hub. Starting the other commands earlier could let one of them get the
    // lock first.
    auto first = rt.spawn(ms.download_models(AsrModelType::ParaformerChinese));
    while (hub.requests().empty()) std::this_thread::sleep_for(5ms);
    // Held while the body is awaited: a model change is refused.
    EXPECT_FALSE(ms.store_lock().try_lock().has_value());
    // Called after each command so that the next one starts only when the previous is really in
    // the queue. Without it the two could line up in either order and the results below would
    // depend on timing.
    const auto queued = [&](std::size_t n) {
        while (ms.store_lock().waiting() < n) std::this_thread::sleep_for(2ms);
    };
    auto second = command("download_model_by_type", {{"modelType", "ParaformerChinese"}});
    queued(1);
    // Here the type is an object with a null value, where the download command takes a plain
    // string.
    auto deletion = command("delete_asr_model", {{"modelType", {{"ParaformerChinese", nullptr}}}});
    queued(2);
    // Gives a command that wrongly ignored the lock time to finish, so that the zero-length waits
    // below would notice it.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(deletion.wait_for(0s), std::future_status::timeout);

    release.set_value();
    ASSERT_TRUE(first.get().has_value());
    EXPECT_EQ(second.get().value(), json(nullptr));
    EXPECT_EQ(deletion.get().value(), json(nullptr));
    // The queued download found the model complete: no second request, a run of its own with
    // nothing to do; the deletion came after it.
    EXPECT_EQ(hub.requests().size(), 1u);
    const auto ev = sink->payloads("model-download-progress");
    ASSERT_GE(ev.size(), 2u);
    // The last payload comes from the second run, which had no bytes to fetch and so reports 0 of
    // 0.
    EXPECT_EQ(ev.back(), quorvel::Json({{"modelType", "ParaformerChinese"}, {"downloadedBytes", 0}, {"totalBytes", 0}}));
    // Had the deletion overtaken the queued download, that run would have found rec missing and
    // gone back to the hub.
    EXPECT_FALSE(fs::exists(store / "rec"));
    EXPECT_FALSE(ms.store_lock().locked());
}

// FunAsrNano needs the entries other and vad, and nothing is put into the store, so the run has to
// ask the hub and meets its 404s.
TEST(DownloadModels, FailureIsReportedByKeyAndReleasesTheLock) {
    const auto root = scratch_dir();
    ModelLocation location;
    location.set_base_dir(root / "store");
    TestHub hub;  // answers 404 to everything
    FakeSettings settings;
    ModelStoreOptions options;
    options.downloader.hub_base_url = hub.base_url();
    options.downloader.timing = {10ms, 100ms, 2000ms};
    Runtime rt{{.io_threads = 1, .blocking_threads = 1}};
    ModelStore ms(small_catalog(), location, settings,
                  quorvel::events::Events(std::make_shared<quorvel::events::RecordingSink>()), [] { return true; },
                  idle_launcher(), rt, options);
    // Downloading is not refused during a recording.
    const auto r = await_on(rt, ms.download_model_by_type(AsrModelType::FunAsrNano));
    ASSERT_FALSE(r.has_value());
    // The answer names the reason: the hub answered, with an error.
    EXPECT_EQ(r.error(), quorvel::error::of(quorvel::error::rows::download_failed).with_details("error.download.server"));
    EXPECT_EQ(hub.requests().size(), 3u);
    // A failed run must let go of the lock too, or later downloads and deletions would queue
    // behind it forever.
    EXPECT_FALSE(ms.store_lock().locked());
}

// Resident memory of this process. The number after the "VmRSS:" label is in KiB; stoull skips the
// padding before it and stops at the unit, so "VmRSS:  2048 kB" gives 2097152. Returns 0 when the
// line is not found.
std::uint64_t rss_bytes() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

TEST(DownloadModels, MemoryStaysFlatWhileALargeFileStreams) {
    const auto & real = builtin_catalog().recognition_model(AsrModelType::Qwen3Asr1_7B);
    // Four times the allowed growth: a download that held the file in memory cannot pass, and the
    // test stays cheap (the catalogue's real 1.5 GB would only cost time).
    const std::uint64_t size = 256u << 20;
    Catalog::Required req;
    // The catalogue built below has a single entry, so every type has to point at index 0.
    for (auto t : asr_model_type::kAllAsrModelTypes) req[static_cast<std::size_t>(t)] = {0};
    // Keeps the real entry's directory, repository, revision and first path, and replaces only the
    // size.
    const Catalog big({{real.dir_name, real.repo_id, real.revision, {{real.files[0].path, size}}}}, req);

    const auto root = scratch_dir();
    const auto source = root / "hub-copy.gguf";
    {
        std::ofstream(source).close();
        fs::resize_file(source, size);  // sparse: costs no disk
    }
    const int fd = ::open(source.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    TestHub hub;
    hub.on(real.files[0].path, [&](const HubRequest &, httplib::Response & res) {
        // The hub runs in the process being measured, so it must not hold the file either. It
        // sends pieces read with pread, which takes its own offset and needs no shared file
        // position; the page cache behind it does not count towards RSS.
        hub.send(res, {.status = 200, .length = size, .chunk = 1 << 20},
                 [fd](std::uint64_t off, char * out, std::size_t n) {
                     (void)::pread(fd, out, n, static_cast<off_t>(off));
                 });
    });
    ModelLocation location;
    location.set_base_dir(root / "store");
    auto sink = std::make_shared<quorvel::events::RecordingSink>();
    Downloader dl(big, location, quorvel::events::Events(sink), {hub.base_url(), {}});

    // Taken after the hub and the downloader are set up, so their own cost is not counted as
    // growth.
    const auto before = rss_bytes();
    std::atomic<bool> done{false};
    // Starts at the baseline and only rises, so peak - before cannot wrap around in unsigned
    // arithmetic. Only the sampler touches it while running; this thread reads it again after the
    // join.
    std::uint64_t peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, rss_bytes());
            std::this_thread::sleep_for(10ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const auto r = dl.download_missing(AsrModelType::Qwen3Asr1_7B);
    const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Must be set before the join, since the sampler loops until it sees it.
    done = true;
    sampler.join();
    ::close(fd);
    const auto final_path = root / "store" / real.dir_name / real.files[0].path;
    // Recorded now because the files are removed before the assertions; a failing ASSERT would
    // otherwise return early and leave them behind. The exists check comes first since file_size
    // throws on a missing file.
    const bool whole = fs::exists(final_path) && fs::file_size(final_path) == size;
    fs::remove(final_path);
    fs::remove(source);

    std::cout << "[rss] streamed " << size << " bytes in " << took << " s; RSS before " << before / 1024
              << " KiB, peak " << peak / 1024 << " KiB, growth " << (peak - before) / 1024 << " KiB\n";
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(whole);
#if !defined(__SANITIZE_ADDRESS__)  // ASan's quarantine keeps freed buffers resident on purpose
    EXPECT_LT(peak - before, 64u << 20);
#endif
    // Progress went out at most about once a second, plus the boundary events.
    EXPECT_LE(sink->records().size(), static_cast<std::size_t>(took) + 4);
}

}  // namespace
}  // namespace store_download_test

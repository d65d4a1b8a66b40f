#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <curl/curl.h>

#include "eventually.h"
#include "hub.h"
#include "logging/log.h"
#include "support.h"

using namespace msupport;
using namespace std::chrono_literals;

namespace downloader_test {
using json = quorvel::Json;  // event payloads keep their member order
namespace {

struct Dl {
    fs::path root = scratch_dir();
    fs::path store = root / "store";
    ModelLocation location;
    TestHub hub;
    std::shared_ptr<quorvel::events::RecordingSink> sink = std::make_shared<quorvel::events::RecordingSink>();
    DownloaderConfig config;
    std::unique_ptr<Downloader> dl;
    const ModelSpec & rec = spec_named(small_catalog(), "rec");
    const std::string a = content(1000, 1);  // rec/a.bin

    explicit Dl(DownloadTiming timing = {20ms, 100ms, 3000ms}) {
        quorvel::logging::init({.dir = root / "logs", .to_stdout = true});
        location.set_base_dir(store);
        config.hub_base_url = hub.base_url();
        config.timing = timing;
        dl = std::make_unique<Downloader>(small_catalog(), location, quorvel::events::Events(sink), config);
    }
    fs::path a_path() const { return store / "rec" / "a.bin"; }
    fs::path a_part() const { return store / "rec" / "a.bin.part"; }
    std::string a_display() const { return a_path().string(); }

    // Everything of ParaformerChinese complete except rec/a.bin.
    void only_a_pending() {
        write_file(store / "rec" / "b.bin", content(300));
        put_complete(store, spec_named(small_catalog(), "vad"));
        put_complete(store, spec_named(small_catalog(), "punc"));
    }
    void serve_a_well() {
        hub.on("a.bin", [this](const HubRequest & r, httplib::Response & res) { hub.send_file(res, r, a); });
    }
    std::expected<void, DownloadError> run(AsrModelType t = AsrModelType::ParaformerChinese) { return dl->download_missing(t); }
    fs::path log_file() const { return quorvel::logging::current_file(); }
    std::vector<json> events() const { return sink->payloads("model-download-progress"); }
};

json progress(std::uint64_t done, std::uint64_t total, const char * type = "ParaformerChinese") {
    return {{"modelType", type}, {"downloadedBytes", done}, {"totalBytes", total}};
}

TEST(Downloader, NothingMissingMakesNoRequestAndOneZeroEvent) {
    Dl d;
    d.only_a_pending();
    put_complete(d.store, d.rec);
    ASSERT_TRUE(d.run().has_value());
    EXPECT_TRUE(d.hub.requests().empty());
    EXPECT_EQ(d.events(), std::vector<json>{progress(0, 0)});
}

TEST(Downloader, FetchesEveryMissingFileInOrderWithTheHubRequestShape) {
    // No events within a transfer, however slowly the machine delivers its bytes: only the fixed ones.
    Dl d(DownloadTiming{20ms, std::chrono::hours(1), 3000ms});
    std::map<std::string, std::string> served;
    for (const auto & spec : small_catalog().all())
        for (const auto & f : spec.files) served[f.path] = content(f.size, static_cast<unsigned>(f.size));
    for (const auto & [path, data] : served)
        d.hub.on(path, [&d, data](const HubRequest & r, httplib::Response & res) { d.hub.send_file(res, r, data); });
    // The voice-activity model ships with the app: it is used where it is, never downloaded.
    const auto bundled = d.root / "bundled";
    put_complete(bundled, spec_named(small_catalog(), "vad"));
    d.location.set_bundled_dir(bundled);

    ASSERT_TRUE(d.run().has_value());
    std::vector<std::string> order;
    for (const auto & r : d.hub.requests()) order.push_back(r.file_path);
    EXPECT_EQ(order, (std::vector<std::string>{"a.bin", "b.bin", "p.bin"}));
    const auto first = d.hub.requests().at(0);
    EXPECT_EQ(first.repo, "org/rec-model");
    EXPECT_EQ(first.revision, "v1");
    EXPECT_EQ(first.range, "");
    EXPECT_EQ(first.referer, d.hub.base_url() + "/");
    EXPECT_NE(first.user_agent.find("Chrome/120"), std::string::npos);
    EXPECT_NE(first.user_agent.find("Win64"), std::string::npos);

    for (const auto & [dir, path] : std::vector<std::pair<std::string, std::string>>{{"rec", "a.bin"}, {"rec", "b.bin"}, {"punc", "p.bin"}}) {
        EXPECT_EQ(read_file(d.store / dir / path), served[path]);
        EXPECT_FALSE(fs::exists(d.store / dir / (path + ".part")));
    }
    EXPECT_FALSE(fs::exists(d.store / "vad"));

    // Start, then per file: accepted (completed + 0) and finished (completed + size).
    const std::uint64_t total = 1000 + 300 + 150;
    EXPECT_EQ(d.events(), (std::vector<json>{progress(0, total), progress(0, total), progress(1000, total),
                                             progress(1000, total), progress(1300, total), progress(1300, total),
                                             progress(1450, total)}));
}

TEST(Downloader, NoStoreEndsAtOnceWithoutEvents) {
    Dl d;
    d.location.set_base_dir(std::nullopt);
    EXPECT_EQ(d.run().error().text, "无法获取模型保存位置");
    EXPECT_TRUE(d.events().empty());
}

struct ResumeCase {
    const char * name;
    // Answer to a request for a.bin whose part file holds the first 100 bytes.
    std::function<void(Dl &, const HubRequest &, httplib::Response &)> answer;
    std::optional<std::string> error;  // of the first attempt; none: it succeeds
};

TEST(Downloader, ResumeFromAPartFile) {
    const auto bad_range = [](std::string cr) {
        return [cr](Dl & d, const HubRequest &, httplib::Response & res) {
            d.hub.send(res, {.status = 206, .content_range = cr, .offset = 100, .length = 900}, TestHub::from_string(d.a));
        };
    };
    const std::vector<ResumeCase> cases = {
        {"206 with the matching range appends",
         [](Dl & d, const HubRequest & r, httplib::Response & res) { d.hub.send_file(res, r, d.a); }, std::nullopt},
        {"200 ignoring the range starts from zero",
         [](Dl & d, const HubRequest &, httplib::Response & res) {
             d.hub.send(res, {.status = 200, .length = 1000}, TestHub::from_string(d.a));
         },
         std::nullopt},
        {"206 starting at zero", bad_range("bytes 0-999/1000"), "续传范围不一致 ({}): bytes 0-999/1000"},
        {"206 with another total", bad_range("bytes 100-999/999"), "续传范围不一致 ({}): bytes 100-999/999"},
        {"206 without Content-Range", bad_range(""), "续传范围不一致 ({}): "},
        {"206 with a non-ASCII Content-Range", bad_range("bytes 100-999/1000\xC2\xA0"), "续传范围不一致 ({}): "},
        {"416", [](Dl & d, const HubRequest &, httplib::Response & res) { d.hub.send(res, {.status = 416}, TestHub::from_string("")); },
         "续传位置无效 ({})"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Dl d;
        d.only_a_pending();
        write_file(d.a_part(), d.a.substr(0, 100));
        // The case's answer first; a well-behaved one afterwards.
        d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
            if (r.attempt == 1)
                c.answer(d, r, res);
            else
                d.hub.send_file(res, r, d.a);
        });
        const auto r = d.run();
        const auto reqs = d.hub.requests_for("a.bin");
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].range, "bytes=100-");
        if (!c.error) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(read_file(d.a_path()), d.a);
            EXPECT_EQ(reqs.size(), 1u);
            // The accepted answer is reported from where the file now starts.
            const bool resumed = std::string(c.name).starts_with("206");
            EXPECT_EQ(d.events().at(1), progress(resumed ? 100 : 0, 1000));
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            // The part file went with the failed attempt (no progress), so the retry asks from zero.
            ASSERT_EQ(reqs.size(), 2u);
            EXPECT_EQ(reqs[1].range, "");
            EXPECT_EQ(read_file(d.a_path()), d.a);
            const auto text = fmt::format(fmt::runtime(*c.error), d.a_display());
            EXPECT_NE(read_file(d.log_file()).find("下载失败 (1/3): " + text + "，0.02秒后重试"), std::string::npos)
                << read_file(d.log_file());
        }
        EXPECT_FALSE(fs::exists(d.a_part()));
    }
}

TEST(Downloader, PartFileOfExactlyTheSizeIsRenamedWithoutARequest) {
    Dl d;
    d.only_a_pending();
    write_file(d.a_part(), d.a);
    ASSERT_TRUE(d.run().has_value());
    EXPECT_TRUE(d.hub.requests().empty());
    EXPECT_EQ(read_file(d.a_path()), d.a);
    EXPECT_EQ(d.events(), (std::vector<json>{progress(0, 1000), progress(1000, 1000)}));
}

TEST(Downloader, PartFileLongerThanTheSizeIsDroppedAndTheNextAttemptStartsOver) {
    Dl d;
    d.only_a_pending();
    write_file(d.a_part(), content(1001));
    d.serve_a_well();
    ASSERT_TRUE(d.run().has_value());
    const auto reqs = d.hub.requests_for("a.bin");
    ASSERT_EQ(reqs.size(), 1u);  // the failed attempt made no request
    EXPECT_EQ(reqs[0].range, "");
    EXPECT_EQ(read_file(d.a_path()), d.a);
}

TEST(Downloader, BodyLongerThanTheFileIsDroppedBeforeTheExcessIsWritten) {
    Dl d;
    d.only_a_pending();
    d.hub.on("a.bin", [&](const HubRequest &, httplib::Response & res) {
        d.hub.send(res, {.status = 200, .length = 1200, .chunk = 400}, TestHub::from_string(d.a));
    });
    const auto r = d.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "文件大小超出预期 (" + d.a_display() + "): > 1000");
    EXPECT_FALSE(fs::exists(d.a_part()));
    EXPECT_FALSE(fs::exists(d.a_path()));
    EXPECT_EQ(d.hub.requests_for("a.bin").size(), 3u);
}

TEST(Downloader, ShortBodyKeepsThePartFileAndTheNextAttemptResumes) {
    Dl d;
    d.only_a_pending();
    d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        if (r.attempt == 1)
            d.hub.send(res, {.status = 200, .length = 600}, TestHub::from_string(d.a));  // ends cleanly, too early
        else
            d.hub.send_file(res, r, d.a);
    });
    ASSERT_TRUE(d.run().has_value());
    const auto reqs = d.hub.requests_for("a.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "bytes=600-");
    EXPECT_EQ(read_file(d.a_path()), d.a);

    // Always short: the first attempt makes progress, then two without: three attempts.
    Dl e;
    e.only_a_pending();
    e.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        e.hub.send(res, {.status = 200, .length = 600}, TestHub::from_string(e.a));
        (void)r;
    });
    const auto r = e.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "文件不完整 (" + e.a_display() + "): 600/1000");
    EXPECT_EQ(e.hub.requests_for("a.bin").size(), 3u);
    EXPECT_EQ(fs::file_size(e.a_part()), 600u);
}

TEST(Downloader, RetryRuleCountsAttemptsWithoutProgress) {
    // Each answer: bytes of the requested range to send before breaking the connection; -1 a 503.
    struct Case {
        const char * name;
        std::vector<int> answers;  // the last one repeats
        std::size_t expected_requests;
        bool succeeds;
    };
    const std::vector<Case> cases = {
        {"a connection that always breaks after some bytes never gives up", {100}, 10, true},
        {"three failures in a row without new bytes give up", {-1}, 3, false},
        {"progress restarts the count at one", {100, -1, 100, -1}, 5, false},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Dl d;
        d.only_a_pending();
        d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
            const int n = c.answers.at(std::min<std::size_t>(r.attempt - 1, c.answers.size() - 1));
            if (n < 0) {
                res.status = 503;
                return;
            }
            const auto start = TestHub::range_start(r);
            const auto len = std::min<std::uint64_t>(n, 1000 - start);
            TestHub::Body b{.status = start ? 206 : 200,
                            .content_range = start ? fmt::format("bytes {}-999/1000", start) : "",
                            .offset = start, .length = len, .break_after = start + len < 1000};
            d.hub.send(res, b, TestHub::from_string(d.a));
        });
        const auto r = d.run();
        EXPECT_EQ(d.hub.requests_for("a.bin").size(), c.expected_requests);
        if (c.succeeds) {
            ASSERT_TRUE(r.has_value()) << r.error().text;
            EXPECT_EQ(read_file(d.a_path()), d.a);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_TRUE(r.error().text.starts_with("服务器返回错误 (" + d.a_display() + "): HTTP status server error (503"))
                << r.error().text;
            EXPECT_FALSE(fs::exists(d.a_path()));
        }
    }
}

TEST(Downloader, StalledTransfersGiveUpAfterThreeAttempts) {
    Dl d({20ms, 100ms, 300ms});
    d.only_a_pending();
    write_file(d.a_part(), d.a.substr(0, 100));
    d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        TestHub::Body b{.status = 206, .content_range = "bytes 100-999/1000", .offset = 100, .length = 900,
                        .stall_before = 1000ms};
        d.hub.send(res, b, TestHub::from_string(d.a));
        (void)r;
    });
    const auto r = d.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("下载数据失败 (" + d.a_display() + "): ")) << r.error().text;
    EXPECT_EQ(d.hub.requests_for("a.bin").size(), 3u);
    EXPECT_EQ(read_file(d.a_part()), d.a.substr(0, 100));  // kept for the next run
}

TEST(Downloader, ServerIgnoringRangeAndBreakingCountsAsNoProgress) {
    Dl d;
    d.only_a_pending();
    write_file(d.a_part(), d.a.substr(0, 500));
    d.hub.on("a.bin", [&](const HubRequest &, httplib::Response & res) {
        d.hub.send(res, {.status = 200, .length = 100, .break_after = true}, TestHub::from_string(d.a));
    });
    const auto r = d.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("下载数据失败 (")) << r.error().text;
    EXPECT_EQ(d.hub.requests_for("a.bin").size(), 3u);
}

TEST(Downloader, NoResponseAndOtherErrorStatuses) {
    Dl d;
    d.only_a_pending();
    d.config.hub_base_url = "http://127.0.0.1:1";  // nothing listens there
    Downloader dead(small_catalog(), d.location, quorvel::events::Events(d.sink), d.config);
    const auto r = dead.download_missing(AsrModelType::ParaformerChinese);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("发起下载请求失败: ")) << r.error().text;

    // A 404 leaves the part file as it was.
    write_file(d.a_part(), d.a.substr(0, 100));
    const auto e = d.run();  // the hub has no responder for a.bin: 404
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().text.starts_with("服务器返回错误 (" + d.a_display() + "): HTTP status client error (404")) << e.error().text;
    EXPECT_EQ(read_file(d.a_part()), d.a.substr(0, 100));
}

// A hub that drips a byte every 100 ms once took 102 s over 1,000 bytes and reported a normal
// download. Under the floor for a whole window the transfer ends as too slow, without retrying by
// itself, and a Retry resumes from what the part file holds.
TEST(Downloader, ADrippingHubEndsAsTooSlowAndRetryResumes) {
    DownloadTiming timing{20ms, 100ms, 30'000ms};
    timing.slow_window = 1000ms;
    timing.slow_floor_bytes = 100;
    Dl d(timing);
    d.only_a_pending();
    d.hub.on("a.bin", [&d](const HubRequest & r, httplib::Response & res) {
        d.hub.send_file(res, r, d.a, {.chunk = 1, .chunk_pause = 100ms});
    });
    const auto started = std::chrono::steady_clock::now();
    const auto r = d.run();
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, DownloadReason::Slow) << r.error().text;
    EXPECT_STREQ(download_reason_key(r.error().reason), "error.download.slow");
    EXPECT_TRUE(r.error().text.starts_with("下载速度过慢 (" + d.a_display() + "): 1 秒内低于每秒 100 字节")) << r.error().text;
    EXPECT_LT(took, 10s) << "ended by the floor, not by the request's time-out";
    EXPECT_EQ(d.hub.requests_for("a.bin").size(), 1u) << "too slow is not retried at once";
    const auto kept = fs::file_size(d.a_part());
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, d.a.size());

    d.serve_a_well();
    ASSERT_TRUE(d.run().has_value());
    EXPECT_EQ(read_file(d.a_path()), d.a);
    EXPECT_EQ(d.hub.requests_for("a.bin").back().range, "bytes=" + std::to_string(kept) + "-");
}

// What the user is told: each kind of failure with its reason and that reason's key.
TEST(Downloader, EachFailureNamesItsReason) {
    struct Case {
        const char * name;
        std::function<void(Dl &)> arrange;
        DownloadReason reason;
        const char * key;
    };
    const std::vector<Case> cases = {
        {"no host answers", [](Dl & d) { d.config.hub_base_url = "http://127.0.0.1:1"; }, DownloadReason::Network,
         "error.download.network"},
        {"the hub answers 404", [](Dl &) {}, DownloadReason::Server, "error.download.server"},
        {"the model folder cannot be made",
         [](Dl & d) {
             d.serve_a_well();
             fs::remove_all(d.store / "rec");
             write_file(d.store / "rec", "a file where the folder belongs");
         },
         DownloadReason::Disk, "error.download.disk"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Dl d;
        d.only_a_pending();
        c.arrange(d);
        Downloader dl(small_catalog(), d.location, quorvel::events::Events(d.sink), d.config);
        const auto r = dl.download_missing(AsrModelType::ParaformerChinese);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().reason, c.reason) << r.error().text;
        EXPECT_STREQ(download_reason_key(r.error().reason), c.key);
    }
    // The transfer's own codes as the widget's reasons.
    EXPECT_EQ(reason_of_transfer_code(CURLE_COULDNT_RESOLVE_HOST), DownloadReason::Network);
    EXPECT_EQ(reason_of_transfer_code(CURLE_OPERATION_TIMEDOUT), DownloadReason::Network);
    EXPECT_EQ(reason_of_transfer_code(CURLE_PEER_FAILED_VERIFICATION), DownloadReason::Server);
    EXPECT_EQ(reason_of_transfer_code(CURLE_WRITE_ERROR), DownloadReason::Disk);
    EXPECT_EQ(reason_of_transfer_code(CURLE_OUT_OF_MEMORY), DownloadReason::Other);
    EXPECT_STREQ(download_reason_key(DownloadReason::Other), "error.download.unknown");
}

// A status outside 200..599 delivers no file, even with a body of exactly the right length.
// A hub stand-in that writes each answer byte for byte, for heads httplib would never send: every
// request gets `answer(request head)` and the connection is closed after it.
class RawHub {
public:
    explicit RawHub(std::function<std::string(const std::string &)> answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                std::string head;
                char buf[4096];
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const auto n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    head.append(buf, static_cast<std::size_t>(n));
                }
                ++requests;
                const auto text = answer_(head);
                for (std::size_t done = 0; done < text.size();) {
                    const auto n = ::send(c, text.data() + done, text.size() - done, MSG_NOSIGNAL);
                    if (n <= 0) break;
                    done += static_cast<std::size_t>(n);
                }
                ::shutdown(c, SHUT_WR);
                while (::recv(c, buf, sizeof buf, 0) > 0) {
                }
                ::close(c);
            }
        });
    }
    ~RawHub() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> requests{0};

private:
    std::function<std::string(const std::string &)> answer_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Answers whose framing contradicts itself or cannot be true end the download with a clear error
// and leave no file behind; they were reported complete before. After each, a hub that answers
// well completes the same file.
TEST(Downloader, ConflictingOrImpossibleHeadersFailTheDownload) {
    const std::string a = content(1000, 1);
    struct Case {
        const char * name;
        std::uint64_t part;  // bytes already in the part file
        std::string head;    // status line and headers, without the blank line
        std::string body;
        std::string error;   // the start of the error text, formatted with the final path
    };
    const Case cases[] = {
        {"a resume with two Content-Range headers, the second lying", 100,
         "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-999/1000\r\nContent-Range: bytes 0-999/1000\r\nContent-Length: 900",
         a.substr(100), "响应头冲突 ({}): Content-Range 出现多次"},
        {"a length past 64 bits with a body of the file's size", 0, "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999", a,
         "响应头冲突 ({}): Content-Length 无效: 99999999999999999999"},
        // (libcurl refuses this one itself, before any header reaches us.)
        {"a signed length", 0, "HTTP/1.1 200 OK\r\nContent-Length: -1000", a, "发起下载请求失败: Invalid Content-Length"},
        {"two different lengths", 0, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nContent-Length: 999", a,
         "响应头冲突 ({}): Content-Length 出现多次且不一致"},
        {"a length beside chunked framing", 0,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 1000", "3e8\r\n" + a + "\r\n0\r\n\r\n",
         "响应头冲突 ({}): Content-Length 与 Transfer-Encoding 同时出现"},
        {"a length longer than the file", 0, "HTTP/1.1 200 OK\r\nContent-Length: 5000", a + std::string(4000, 'x'),
         "响应头冲突 ({}): Content-Length 5000 超出文件剩余的 1000 字节"},
        {"a redirect with two locations", 0, "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nLocation: /other\r\nContent-Length: 0", "",
         "响应头冲突 ({}): Location 出现多次"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Dl d;
        d.only_a_pending();
        if (c.part) write_file(d.a_part(), a.substr(0, c.part));
        RawHub raw([&c](const std::string &) { return c.head + "\r\nConnection: close\r\n\r\n" + c.body; });
        d.config.hub_base_url = raw.base_url();
        Downloader hostile(small_catalog(), d.location, quorvel::events::Events(d.sink), d.config);
        const auto r = hostile.download_missing(AsrModelType::ParaformerChinese);
        ASSERT_FALSE(r.has_value()) << "reported complete";
        EXPECT_TRUE(r.error().text.starts_with(fmt::format(fmt::runtime(c.error), d.a_display()))) << r.error().text;
        EXPECT_EQ(raw.requests.load(), 3) << "three attempts without progress";
        EXPECT_FALSE(fs::exists(d.a_path()));
        EXPECT_EQ(fs::exists(d.a_part()) ? fs::file_size(d.a_part()) : 0u, c.part) << "nothing of the answer was kept";
        // The downloader goes on: a well-behaved hub completes the file from the part kept.
        d.serve_a_well();
        ASSERT_TRUE(d.run().has_value());
        EXPECT_EQ(read_file(d.a_path()), a);
    }
}

TEST(Downloader, StatusOutsideTheHttpRangeIsAnError) {
    for (int status : {600, 999}) {
        SCOPED_TRACE(status);
        Dl d;
        d.only_a_pending();
        d.hub.on("a.bin", [&](const HubRequest &, httplib::Response & res) {
            d.hub.send(res, {.status = status, .length = 1000}, TestHub::from_string(d.a));
        });
        const auto r = d.run();
        ASSERT_FALSE(r.has_value());
        EXPECT_TRUE(r.error().text.starts_with("服务器返回错误 (" + d.a_display() + "): invalid HTTP status " +
                                          std::to_string(status)))
            << r.error().text;
        EXPECT_FALSE(fs::exists(d.a_path()));
        EXPECT_FALSE(fs::exists(d.a_part()));
    }
}

// Links planted at the part name or the final name are never written through: the part link is
// removed and the next attempt downloads into a file of its own; the rename replaces the final link.
TEST(Downloader, PlantedLinksAreNotWrittenThrough) {
    Dl d;
    d.only_a_pending();
    d.serve_a_well();
    const auto victim = d.root / "victim";
    const auto other = d.root / "other";
    write_file(victim, std::string(500, 'v'));
    write_file(other, "other");
    fs::create_directories(d.a_path().parent_path());
    fs::create_symlink(victim, d.a_part());
    fs::create_symlink(other, d.a_path());

    ASSERT_TRUE(d.run().has_value());
    EXPECT_EQ(read_file(victim), std::string(500, 'v'));
    EXPECT_EQ(read_file(other), "other");
    EXPECT_FALSE(fs::is_symlink(d.a_path()));
    EXPECT_EQ(read_file(d.a_path()), d.a);
    EXPECT_FALSE(fs::exists(fs::symlink_status(d.a_part())));
    // The first attempt met the link (it asked to resume at the victim's length) and failed on it.
    const auto requests = d.hub.requests_for("a.bin");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].range, "bytes=500-");
    EXPECT_EQ(requests[1].range, "");

    // A FIFO at the part name would block the open until a reader came.
    Dl e;
    e.only_a_pending();
    e.serve_a_well();
    fs::create_directories(e.a_part().parent_path());
    ASSERT_EQ(::mkfifo(e.a_part().c_str(), 0600), 0);
    auto done = std::async(std::launch::async, [&] { return e.run(); });
    int reader = -1;
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "the download blocked on a FIFO";
        reader = ::open(e.a_part().c_str(), O_RDONLY | O_NONBLOCK);  // lets the blocked open through
    }
    const auto r = done.get();
    if (reader >= 0) ::close(reader);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_EQ(read_file(e.a_path()), e.a);
}

TEST(Downloader, HubCertificatesAreVerified) {
    Dl d;
    d.only_a_pending();
    const auto cert = d.root / "cert.pem", key = d.root / "key.pem";
    const auto cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key.string() +
                     "' -out '" + cert.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    httplib::SSLServer tls(cert.c_str(), key.c_str());
    std::atomic<int> served{0};
    tls.Get(R"(/api/v1/models/(.+)/repo)", [&](const httplib::Request &, httplib::Response & res) {
        ++served;
        res.set_content(d.a, "application/octet-stream");
    });
    const int port = tls.bind_to_any_port("127.0.0.1");
    std::thread t([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(1ms);

    auto config = d.config;
    config.hub_base_url = "https://127.0.0.1:" + std::to_string(port);
    Downloader dl(small_catalog(), d.location, quorvel::events::Events(d.sink), config);
    const auto r = dl.download_missing(AsrModelType::ParaformerChinese);
    tls.stop();
    t.join();
    // A self-signed hub is refused before any request reaches it.
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with("发起下载请求失败: ")) << r.error().text;
    EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;
    EXPECT_EQ(served.load(), 0);
    EXPECT_FALSE(fs::exists(d.a_path()));
}

TEST(Downloader, NeverReplacesTheFinalFileWithAShortPartFile) {
    Dl d;
    d.only_a_pending();
    write_file(d.a_part(), d.a.substr(0, 100));
    std::string final_at_retry;
    d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        if (r.attempt == 2) final_at_retry = read_file(d.a_path());
        if (r.attempt == 1) {
            // Something else completes the file and cuts the part file short while the body is
            // on its way: the counted bytes say whole, the part file is not.
            write_file(d.a_path(), d.a);
            fs::resize_file(d.a_part(), 10);
        }
        d.hub.send_file(res, r, d.a);
    });
    const auto r = d.run();
    ASSERT_TRUE(r.has_value()) << r.error().text;
    const auto reqs = d.hub.requests_for("a.bin");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].range, "bytes=910-");  // resumed from what the part file really held
    EXPECT_EQ(final_at_retry, d.a);            // the complete file was left alone
    EXPECT_EQ(fs::file_size(d.a_path()), 1000u);
}

TEST(Downloader, ProgressDuringATransferIsRateLimited) {
    Dl d({20ms, 100ms, 5000ms});
    d.only_a_pending();
    struct TimedSink final : quorvel::events::EventSink {
        std::mutex mu;
        std::vector<std::pair<std::chrono::steady_clock::time_point, json>> got;
        void emit(std::string_view, const json & p) override {
            std::lock_guard l(mu);
            got.emplace_back(std::chrono::steady_clock::now(), p);
        }
    };
    auto sink = std::make_shared<TimedSink>();
    Downloader dl(small_catalog(), d.location, quorvel::events::Events(sink), d.config);
    // 50 chunks, each sent 12 ms after the one before and only once the client has written that one: the client
    // takes the body in 50 pieces over more than half a second after its head, however the machine schedules it,
    // so more than one interval passes within the transfer (a client starved of the processor otherwise took the
    // whole body in one burst and rightly reported nothing in between).
    const auto part = d.a_part();
    d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        d.hub.send_file(res, r, d.a, {.chunk = 20, .chunk_pause = 12ms, .before_chunk = [&](std::uint64_t sent) {
            const auto until = std::chrono::steady_clock::now() + 5s;
            for (std::error_code ec; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
                const auto held = fs::file_size(part, ec);
                if (!ec && held >= sent) break;
            }
        }});
    });
    ASSERT_TRUE(dl.download_missing(AsrModelType::ParaformerChinese).has_value());
    const auto & got = sink->got;
    ASSERT_GE(got.size(), 3u + 1u);  // start, accepted, finished, and at least one in between
    const auto mid_begin = got.begin() + 2, mid_end = got.end() - 1;
    std::uint64_t last = 0;
    for (auto it = mid_begin; it != mid_end; ++it) {
        EXPECT_GE(it->first - (it - 1)->first, 100ms);
        const auto done = it->second["downloadedBytes"].get<std::uint64_t>();
        EXPECT_GT(done, last);
        EXPECT_LE(done, 1000u);
        last = done;
        EXPECT_EQ(it->second["totalBytes"], 1000);
    }
    // However long the transfer really took, no more than one event per interval.
    const auto span = got.back().first - got[1].first;
    EXPECT_LE(mid_end - mid_begin, span / 100ms + 1);
    EXPECT_EQ(got.back().second, progress(1000, 1000));
}

TEST(Downloader, ShippedTimingWaitsTwoSecondsAndReportsOncePerSecond) {
    Dl d(DownloadTiming{});
    d.only_a_pending();
    std::string final_at_retry;
    d.hub.on("a.bin", [&](const HubRequest & r, httplib::Response & res) {
        if (r.attempt == 2) final_at_retry = read_file(d.a_path());
        if (r.attempt == 1) {
            res.status = 503;
            return;
        }
        d.hub.send_file(res, r, d.a, {.chunk = 50, .chunk_pause = 65ms});  // 20 chunks over ~1.3 s
    });
    ASSERT_TRUE(d.run().has_value());
    const auto reqs = d.hub.requests_for("a.bin");
    ASSERT_EQ(reqs.size(), 2u);
    const auto gap = reqs[1].at - reqs[0].at;
    EXPECT_GE(gap, 2000ms);
    EXPECT_LT(gap, 2800ms);
    // start, accepted, one in-transfer event for the ~1.3 s body (two if the machine is slow), finished.
    const auto ev = d.events();
    ASSERT_GE(ev.size(), 4u);
    ASSERT_LE(ev.size(), 5u);
    EXPECT_GT(ev[2]["downloadedBytes"].get<std::uint64_t>(), 0u);
    EXPECT_LT(ev[2]["downloadedBytes"].get<std::uint64_t>(), 1000u);
}

TEST(Downloader, StopRequestEndsTheRetryWait) {
    Dl d({5000ms, 100ms, 3000ms});
    d.only_a_pending();
    d.hub.on("a.bin", [](const HubRequest &, httplib::Response & res) { res.status = 500; });
    std::stop_source stop;
    auto fut = std::async(std::launch::async, [&] { return d.dl->download_missing(AsrModelType::ParaformerChinese, stop.get_token()); });
    while (d.hub.requests().empty()) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
    ASSERT_EQ(fut.wait_for(quorvel::test::kHangLimit), std::future_status::ready);
    EXPECT_EQ(fut.get().error().text, "下载已取消");
}

}  // namespace
}  // namespace downloader_test

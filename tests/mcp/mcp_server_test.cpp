// The MCP server over loopback HTTP with jobs that only wait and name their file: the JSON-RPC and
// transport refusals (after each of which it keeps serving), the bounded queue, a stop that fails
// the unfinished jobs, and sixteen clients at once. Also run under ThreadSanitizer.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <set>
#include <thread>

#include "../transcribe_queue/log_capture.h"
#include "mcp_rig.h"

namespace quorvel::mcp::testing {
namespace {

using namespace std::chrono_literals;

// Sends each bad request to one running server and checks the HTTP status, the JSON-RPC code or
// tool error, and that the server still answers afterwards. The last row is a request that must
// succeed, so the Host check is seen to let localhost through.
TEST(McpServer, RefusalsAnswerTheirErrorAndServingGoesOn) {
    Service s;
    const auto port = s.start();
    const auto file = s.media_files(1).front();
    const auto text_file = s.dir / "notes.txt";
    test::write_bytes(text_file, "hello");
    // Media bytes under a name that is not a media name. The NUL row below appends a zero byte and
    // .wav to this path: as a C string it names this file, while the full string ends in a media
    // extension. It has to be refused as not found.
    const auto secret = s.dir / "secret.dat";
    test::write_bytes(secret, "RIFF");
    const std::string host = "127.0.0.1:" + std::to_string(port);

    struct Case {
        const char * name;
        std::string body;
        httplib::Headers headers;
        int status;
        // Protocol errors carry a code here. A tool that fails still answers 200 with a result, so
        // those rows have code 0 and a text fragment instead.
        int code;  // 0: a successful answer is expected
        std::string id_or_tool_error = {};  // a tool-level error text fragment
    };
    // 2 MiB of spaces inside a JSON string: the request is well formed and is refused for its size
    // alone, with 413.
    const std::string big(2 << 20, ' ');
    const Case cases[] = {
        {"malformed JSON", R"({"jsonrpc":"2.0","id":1,"method":)", {}, 400, -32700},
        {"a string of 512 KiB broken at its end", R"({"jsonrpc":"2.0","id":1,"method":")" + std::string(512 << 10, 'a') + "\x01", {},
         400, -32700},
        {"nesting too deep", std::string(5000, '[') + std::string(5000, ']'), {}, 400, -32700},
        {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", {}, 400, -32600},
        {"no method", R"({"jsonrpc":"2.0","id":1})", {}, 400, -32600},
        {"not an object", R"(42)", {}, 400, -32600},
        {"empty batch", R"([])", {}, 400, -32600},
        {"unknown method", R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", {}, 200, -32601},
        {"unknown tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"rm","arguments":{}}})", {}, 200, -32602},
        {"argument of the wrong type",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_file","arguments":{"file_path":5}}})", {},
         200, -32602},
        {"relative path",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"transcribe_file","arguments":{"file_path":"a.wav"}}})",
         {}, 200, 0, "绝对路径"},
        {"not a media file",
         json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", {{"name", "transcribe_file"}, {"arguments", {{"file_path", text_file.string()}}}}}}.dump(),
         {}, 200, 0, "error.file.unsupported_format"},
        {"a folder",
         json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", {{"name", "transcribe_file"}, {"arguments", {{"file_path", s.dir.string()}}}}}}.dump(),
         {}, 200, 0, "error.file.not_found"},
        {"unknown job",
         R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"get_transcription_result","arguments":{"job_id":"x"}}})",
         {}, 200, 0, "未找到转录任务"},
        {"huge body", R"({"jsonrpc":"2.0","id":1,"method":"ping","pad":")" + big + R"("})", {}, 413, -32600},
        {"foreign Host", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Host", "rebound.example:" + std::to_string(port)}}, 403,
         -32000},
        {"loopback Host on another port", R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
         {{"Host", "127.0.0.1:" + std::to_string(port + 1)}}, 403, -32000},
        {"foreign Origin", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", "http://rebound.example"}}, 403, -32000},
        {"opaque Origin", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", "null"}}, 403, -32000},
        {"local page Origin", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Origin", "http://localhost:5173"}}, 403, -32000},
        {"a NUL byte before the extension",
         json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
              {"params", {{"name", "transcribe_file"}, {"arguments", {{"file_path", secret.string() + std::string(1, '\0') + ".wav"}}}}}}
             .dump(),
         {}, 200, 0, "error.file.not_found"},
        {"localhost Host", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", {{"Host", "localhost:" + std::to_string(port)}}, 200, 0},
    };
    // Capturing starts before the first request, so the records of every row fall under the length
    // check after the loop.
    quorvel::testing::LogCapture logs;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = post(port, c.body, c.headers);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.code) {
            // post gives null when the body is missing or not JSON; stopping here keeps the
            // lookups below from indexing a value that is not an object.
            ASSERT_TRUE(r.body.is_object()) << r.status;
            EXPECT_EQ(r.body["jsonrpc"], "2.0");
            EXPECT_EQ(r.body["error"]["code"], c.code) << r.body;
        } else if (!c.id_or_tool_error.empty()) {
            // error_text also checks that isError is true, so a tool that succeeded by mistake
            // fails here.
            const auto text = error_text(r.body["result"]);
            EXPECT_NE(text.find(c.id_or_tool_error), std::string::npos) << r.body;
            // The path with the zero byte must not come back raw in the error text.
            EXPECT_EQ(text.find('\0'), std::string::npos);
        } else {
            EXPECT_TRUE(r.body.contains("result")) << r.body;
        }
        EXPECT_EQ(health(port), 200) << "still serving";
    }
    // What a peer sent reaches the log only as a short quote.
    for (const auto & record : logs.finish()) EXPECT_LT(record.message.size(), 1024u) << record.message.substr(0, 200);
    // A batch answers its requests in order and leaves its notifications out.
    const auto batch = post(port, R"([{"jsonrpc":"2.0","id":"a","method":"ping"},{"jsonrpc":"2.0","method":"x"},
                                      {"jsonrpc":"2.0","id":"b","method":"nope"}])");
    ASSERT_EQ(batch.status, 200);
    // Three entries went in; the one without an id is a notification and gets no answer.
    ASSERT_EQ(batch.body.size(), 2u) << batch.body;
    EXPECT_EQ(batch.body[0]["id"], "a");
    EXPECT_EQ(batch.body[1]["error"]["code"], -32601);
    // The fake work counts each job that begins, so 0 shows that the refusals came before the
    // queue.
    EXPECT_EQ(s.work.started.load(), 0) << "nothing refused was queued";
}

// Fills the queue while the running job is held back, stops the server in that state, then starts
// it again to see what survived.
TEST(McpServer, QueueHoldsTenWaitingJobsAndAStopFailsTheUnfinished) {
    Service s;
    const auto port = s.start();
    // Has to be set before the first submission, or that job would finish at once and free its
    // place.
    s.work.release = false;
    // Twelve files: one runs, ten wait and the last is refused.
    const auto files = s.media_files(12);
    std::vector<std::string> jobs;
    jobs.push_back(content(tool(port, "transcribe_file", {{"file_path", files[0].string()}}))["job_id"]);
    // The worker has taken the first job; ten more wait in the queue.
    for (int i = 0; i < 200 && s.work.started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    // The wait above lasts at most 200 times 5 ms, about a second. Until the first job has left
    // the queue it takes one of the ten places, and the tenth submission below would be refused.
    ASSERT_EQ(s.work.started.load(), 1);
    for (int i = 1; i <= 10; ++i) jobs.push_back(content(tool(port, "transcribe_file", {{"file_path", files[i].string()}}))["job_id"]);
    const auto refused = error_text(tool(port, "transcribe_file", {{"file_path", files[11].string()}}));
    EXPECT_EQ(refused, kQueueFullText);
    EXPECT_EQ(content(tool(port, "get_transcription_status", {{"job_id", jobs[0]}}))["status"], "processing");
    EXPECT_EQ(content(tool(port, "get_transcription_status", {{"job_id", jobs[5]}}))["status"], "queued");

    ASSERT_TRUE(s.stop().has_value());
    EXPECT_EQ(health(port), 0) << "the port is closed";
    // Only a job whose coroutine has begun can count itself as stopped; the ten waiting ones are
    // failed without being run.
    EXPECT_EQ(s.work.stopped.load(), 1) << "the running job was asked to stop";
    EXPECT_EQ(s.work.started.load(), 1) << "no waiting job ran";
    // Job records outlive the stop: all eleven ids can still be looked up, each failed with the
    // same text.
    for (const auto & id : jobs) {
        const auto job = s.service->jobs().find(id);
        ASSERT_TRUE(job.has_value());
        EXPECT_EQ(job->status, JobStatus::Failed);
        EXPECT_EQ(job->error->message, kServerStoppedText);
    }
    // A second stop is an error rather than a silent success.
    EXPECT_EQ(s.stop(), std::unexpected(std::string(kNotStartedText)));

    // Started again, it serves, reports the earlier failure, and runs new jobs.
    s.work.release = true;
    // The configured port is 0, so the new start may get another number; the calls below use this
    // one.
    const auto again = s.start();
    const auto failed = content(tool(again, "get_transcription_status", {{"job_id", jobs[3]}}));
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_NE(failed["error"].get<std::string>().find(kServerStoppedText), std::string::npos);
    EXPECT_NE(error_text(tool(again, "get_transcription_result", {{"job_id", jobs[3]}})).find("转录任务失败"), std::string::npos);
    // The file that the full queue refused earlier is accepted now, as the stop emptied the queue.
    const std::string fresh = content(tool(again, "transcribe_file", {{"file_path", files[11].string()}}))["job_id"];
    EXPECT_EQ(wait_finished(again, fresh)["status"], "completed");
    EXPECT_EQ(content(tool(again, "get_transcription_result", {{"job_id", fresh}}))["full_text"], "clip11.wav");
}

// Sixteen threads submit four files each and retry while the queue is full. Each accepted job then
// has to complete with its own file's name, so a lost, doubled or swapped job shows up.
TEST(McpServer, SixteenClientsLoseNoJob) {
    Service s;
    // 64 jobs of at least 10 ms each, against sixteen clients that post without a pause.
    s.work.delay = 10ms;  // slower than the clients: the queue fills and refuses
    const auto port = s.start();
    constexpr int kClients = 16, kJobsEach = 4;
    std::vector<std::thread> clients;
    std::atomic<int> refusals{0}, wrong{0};
    // Guards the map, which all clients write; the two counters are atomic and need no lock.
    std::mutex mu;
    std::map<std::string, std::string> expected;  // job id -> file name
    // Bounds the retries, so a queue that never drains ends as a counted error and not as a hang.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int c = 0; c < kClients; ++c) {
        // Created on the main thread before the client starts, with a prefix for each client, such
        // as c3_0.wav, so no two jobs share a name.
        const auto files = s.media_files(kJobsEach, "c" + std::to_string(c) + "_");
        // files is captured by value because it ends with this loop pass; everything else is
        // captured by reference and lives until the threads are joined.
        clients.emplace_back([&, files] {
            for (const auto & f : files) {
                for (;;) {  // a full queue is retried
                    // Posted directly rather than through tool(), so that an unexpected answer is
                    // counted in wrong and ends this client.
                    const auto r = post(port, json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                                   {"params", {{"name", "transcribe_file"}, {"arguments", {{"file_path", f.string()}}}}}}
                                                  .dump());
                    if (r.status != 200 || !r.body.contains("result")) {
                        ++wrong;
                        return;
                    }
                    const auto & result = r.body["result"];
                    if (!result["isError"].get<bool>()) {
                        std::lock_guard lock(mu);
                        expected[result["structuredContent"]["job_id"]] = f.filename().string();
                        break;
                    }
                    // Only the full-queue text is worth a retry; any other tool error, or a passed
                    // deadline, ends the client as wrong.
                    if (result["content"][0]["text"] != kQueueFullText || std::chrono::steady_clock::now() > deadline) {
                        ++wrong;
                        return;
                    }
                    ++refusals;
                    std::this_thread::sleep_for(5ms);
                }
            }
        });
    }
    // After the joins no thread touches the map, so it is read below without the lock.
    for (auto & t : clients) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Keyed by job id: if two submissions got the same id, the map would hold fewer than 64
    // entries.
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kClients * kJobsEach));
    for (const auto & [id, name] : expected) {
        ASSERT_EQ(wait_finished(port, id)["status"], "completed") << name;
        // The fake job's text is the name of the file it was given, so a result stored under
        // another job's id would differ here.
        EXPECT_EQ(content(tool(port, "get_transcription_result", {{"job_id", id}}))["full_text"], name);
    }
    // Equal to the accepted jobs: none ran twice and no refused submission ran at all.
    EXPECT_EQ(s.work.started.load(), kClients * kJobsEach);
    std::printf("%d jobs, %d refusals of a full queue retried\n", kClients * kJobsEach, refusals.load());
}

TEST(McpServer, StartTwiceStatusAndAPortInUse) {
    Service s;
    EXPECT_EQ(s.service->status().running, false);
    const auto port = s.start();
    const auto status = s.service->status();
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.port, port);
    // Compared as text, which fixes the order of the keys and that a missing error is written as
    // null.
    EXPECT_EQ(status.to_json().dump(), R"({"running":true,"port":)" + std::to_string(port) + R"(,"error":null})");
    EXPECT_EQ(s.service->start(), std::unexpected(std::string(kAlreadyRunningText)));
    ASSERT_TRUE(s.stop().has_value());

    // Someone else holds the port.
    const auto [sock, taken] = loopback_listener();
    ASSERT_GE(sock, 0);
    Service busy(taken);
    // The test's own listener is closed only after this call, so the port is certainly taken while
    // the server tries to bind it.
    const auto r = busy.service->start();
    ::close(sock);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().ends_with("。可能端口已被占用。")) << r.error();
    const auto after = busy.service->status();
    EXPECT_FALSE(after.running);
    // A failed start still reports the port that was tried, together with the error.
    EXPECT_EQ(after.port, taken);
    EXPECT_EQ(after.error, r.error());
}

// Moves time by passing later moments to cleanup, so the five-minute retention is checked without
// waiting for it.
TEST(McpJobs, CleanupForgetsFinishedJobsAfterTheirRetention) {
    Service s(0, JobQueueOptions{.retention = std::chrono::minutes(5)});
    s.start();
    s.work.release = false;
    const auto files = s.media_files(2);
    // Uses the job queue directly; HTTP plays no part in how long jobs are kept.
    auto & jobs = s.service->jobs();
    const auto first = jobs.submit(files[0]).value();
    for (int i = 0; i < 200 && s.work.started.load() == 0; ++i) std::this_thread::sleep_for(5ms);
    s.work.release = true;
    // Waits for the first job to finish, for at most 500 times 5 ms, before the gate is closed
    // again.
    for (int i = 0; i < 500 && jobs.find(first)->status != JobStatus::Completed; ++i) std::this_thread::sleep_for(5ms);
    // Closed before the second submission, so that job cannot finish while cleanup is tested.
    s.work.release = false;
    const auto second = jobs.submit(files[1]).value();

    // Taken just after the first job finished, so four minutes on it is younger than the retention
    // and six minutes on it is older. The second call removes 1 and not 2, because the other job
    // is still unfinished.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(jobs.cleanup(now + std::chrono::minutes(4)), 0u);
    EXPECT_EQ(jobs.cleanup(now + std::chrono::minutes(6)), 1u);
    EXPECT_FALSE(jobs.find(first).has_value());
    EXPECT_TRUE(jobs.find(second).has_value()) << "an unfinished job is never forgotten";
}


// Jobs on empty files fail at once and free their slot, so a client can finish thousands within
// the hour; the finished ones are bounded by count and by bytes, the oldest forgotten first.
TEST(McpJobs, FinishedJobsAreBoundedByCountAndBytes) {
    // A path of 1,900 "/." segments names the same file and costs 3.8 KB a job.
    const std::size_t long_path = 1900 * 2;
    struct Case {
        const char * name;
        JobQueueOptions options;
        // Each segment adds two characters: 1,900 of them make a path about 3,800 bytes longer
        // that still leads to the same file.
        std::size_t dots;  // "/." segments in each path
        std::size_t kept;
    };
    // The byte limit is 3,800 * 7 / 2 = 13,300. Three long paths take 11,400 and leave 1,900 for
    // the rest of the three records; four would take 15,200.
    const Case cases[] = {
        {"by count", JobQueueOptions{.max_finished = 4}, 0, 4},
        // Three such jobs fit, with what else each keeps; a fourth does not.
        {"by bytes", JobQueueOptions{.max_finished_bytes = long_path * 7 / 2}, 1900, 3},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        Service s(0, c.options);
        s.start();
        auto & jobs = s.service->jobs();
        std::vector<std::string> ids;
        // Twelve jobs, well above either bound, so the oldest have to be dropped several times.
        for (const auto & f : s.media_files(12)) {
            std::string dots;
            for (std::size_t i = 0; i < c.dots; ++i) dots += "/.";
            ids.push_back(jobs.submit(f.parent_path().string() + dots + "/" + f.filename().string()).value());
            // Each job finishes before the next is submitted, so the order of finishing is the
            // order of ids. The first find guards the second against an id that has already been
            // forgotten.
            for (int i = 0; i < 1000 && jobs.find(ids.back()) && jobs.find(ids.back())->status != JobStatus::Completed; ++i)
                std::this_thread::sleep_for(2ms);
        }
        std::size_t found = 0;
        for (const auto & id : ids) found += jobs.find(id).has_value();
        EXPECT_EQ(found, c.kept);
        // Starts at 12 - 4 = 8 or 12 - 3 = 9. Together with the count above, this shows that the
        // oldest were dropped and not some in the middle.
        for (std::size_t i = ids.size() - c.kept; i < ids.size(); ++i) EXPECT_TRUE(jobs.find(ids[i]).has_value()) << "the newest stay";
        // Still serving: one more job runs and is found.
        const auto more = jobs.submit(s.media_files(1, "more").front()).value();
        // The bound is already reached here, so the new job is kept only if room is made for it by
        // dropping an older one.
        for (int i = 0; i < 1000 && jobs.find(more)->status != JobStatus::Completed; ++i) std::this_thread::sleep_for(2ms);
        EXPECT_EQ(jobs.find(more)->status, JobStatus::Completed);
    }
}

}  // namespace
}  // namespace quorvel::mcp::testing

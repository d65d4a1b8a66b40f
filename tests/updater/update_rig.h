/*
 * Lets a test publish a signed release over real TLS on the loopback address and drive the
 * updater's plug-in commands against an install folder on disk. SetUpTestSuite makes the keys and
 * certificates and starts the server once per suite, and SetUp lays out a small old tree again for
 * each test. publish() signs an archive and stores it, with its manifest, in static strings that
 * the server's handlers read under mu_, so a test changes what is served by replacing those
 * strings. Rig registers the plug-in on a fake shell and waits for each command's answer; tree()
 * turns a folder into a map that can be compared whole.
 */
#pragma once
// The updater tests' rig: a loopback HTTPS update server with a test CA, minisign keys made at test
// time, an install folder of an older release, and the updater plug-in behind the fake shell.
#include <gtest/gtest.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "logging/log.h"
#include "platform/shell/fake_shell.h"
#include "updater/archive.h"
#include "updater/install_tree.h"
#include "updater/minisign.h"
#include "updater/plugin.h"
#include "updater/updater.h"
#include "test_scratch.h"

// POSIX leaves this declaration to the program. run() passes it on, so a child gets the test's own
// environment.
extern char ** environ;

namespace quorvel::updater {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a test that needs the file has to
// check the content.
std::string slurp(const fs::path & p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// Makes the missing parent folders and replaces an existing file. The stream is a temporary, so
// the file is closed when the statement ends.
void spit(const fs::path & p, const std::string & s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
}

// Runs a program to its end (argument vector, no shell; its output into `output` when given, else
// discarded); its exit code.
int run(const std::vector<std::string> & argv, const std::filesystem::path & output = "/dev/null") {
    // The pointers lead into argv's strings, which outlive the spawn; the list must end with a
    // null pointer.
    std::vector<char *> args;
    for (const auto & a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the order they are added: standard output goes to the file first, then
    // standard error is copied from it. The other way round, errors would still go to the test's
    // own output.
    posix_spawn_file_actions_addopen(&fa, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // posix_spawnp returns its error number instead of setting errno. A program that could not
    // start and one killed by a signal both come back as -1.
    const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A tar entry: type '0' file, '5' directory, '2' symlink, '1' hard link.
struct Entry {
    std::string name;
    std::string data;
    char type = '0';
    unsigned mode = 0644;
    std::string link = {};  // "= {}" lets entries leave it out without a missing-initialiser warning
};

// Builds a ustar archive in memory: a 512-byte header per entry with its numbers as octal text,
// the data padded to full blocks, then the end mark. Names go in unchecked, so a test can make
// hostile ones, but are cut after 99 bytes.
std::string tar(const std::vector<Entry> & entries) {
    std::string out;
    for (const auto & e : entries) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", e.name.c_str());
        std::snprintf(h + 100, 8, "%07o", e.mode);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        // Entries other than files get size 0, since a reader takes that many bytes after the
        // header as data.
        std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(e.type == '0' ? e.data.size() : 0));
        std::snprintf(h + 136, 12, "%011o", 0);
        // The checksum counts its own field as eight spaces, so these must be in place before the
        // sum; the digits then overwrite them.
        std::memset(h + 148, ' ', 8);
        h[156] = e.type;
        std::snprintf(h + 157, 100, "%s", e.link.c_str());
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        if (e.type == '0') {
            out += e.data;
            // Three bytes of data get 509 zeros; for exactly 512 the outer remainder turns 512
            // into 0, so no empty block is added.
            out.append((512 - e.data.size() % 512) % 512, '\0');
        }
    }
    // Two zero blocks mark the end of a tar archive.
    out.append(1024, '\0');
    return out;
}

std::string gzip(const std::string & data) {
    z_stream z{};
    // 31 is the largest window, 15, plus 16, which makes zlib write a gzip header and trailer
    // instead of its own.
    deflateInit2(&z, 6, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    // Room for the worst case, so that a single deflate call with Z_FINISH can complete; the
    // resize below cuts off what was not used.
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Maps relative paths to contents, with "<dir>" for what is not a regular file. A missing folder
// gives the same empty map as an empty one, and permissions are not recorded.
std::map<std::string, std::string> tree(const fs::path & dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto & e : fs::recursive_directory_iterator(dir))
        out[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? slurp(e.path()) : "<dir>";
    return out;
}

class Updates : public ::testing::Test {
protected:
    // The steps are chained, so the first failing tool leaves ok_ false and no server is started;
    // SetUp then fails every test with the reason. The second CA signs nothing the server uses,
    // which is what makes it the wrong one to trust.
    static void SetUpTestSuite() {
        root_ = quorvel::test::scratch_dir("updates");
        const auto r = [](const std::string & n) { return (root_ / n).string(); };
        spit(root_ / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
        ok_ = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", r("ca.key"), "-out", r("ca.pem"),
                   "-days", "2", "-subj", "/CN=Quorvel Test CA"}) == 0 &&
              run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", r("srv.key"), "-out", r("srv.csr"),
                   "-subj", "/CN=127.0.0.1"}) == 0 &&
              run({"openssl", "x509", "-req", "-in", r("srv.csr"), "-CA", r("ca.pem"), "-CAkey", r("ca.key"),
                   "-CAcreateserial", "-out", r("srv.pem"), "-days", "2", "-extfile", r("san.cnf")}) == 0 &&
              run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", r("other-ca.key"), "-out",
                   r("other-ca.pem"), "-days", "2", "-subj", "/CN=Someone Else"}) == 0 &&
              run({"minisign", "-G", "-W", "-p", r("good.pub"), "-s", r("good.key")}) == 0 &&
              run({"minisign", "-G", "-W", "-p", r("other.pub"), "-s", r("other.key")}) == 0;
        if (!ok_) return;
        server_ = new httplib::SSLServer(r("srv.pem").c_str(), r("srv.key").c_str());
        server_->Get("/update.json", [](const httplib::Request &, httplib::Response & res) {
            std::lock_guard lock(mu_);
            res.set_content(manifest_, "application/json");
        });
        // The archive under the name of the test's manifest, or the one scripts/package gives it.
        server_->Get(R"(/Quorvel(_[0-9A-Za-z.+-]+_linux-x86_64)?\.tar\.gz)", [](const httplib::Request &, httplib::Response & res) {
            std::lock_guard lock(mu_);
            res.set_content(archive_, "application/gzip");
        });
        server_->Get("/to-http", [](const httplib::Request &, httplib::Response & res) {
            res.set_redirect("http://127.0.0.1:9/update.json");
        });
        // Binding comes before the thread starts, so port_ is set by the time url() is used.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = new std::thread([] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // stop() lets the listening thread return, and the join must come before the server is deleted
    // under it. Both pointers are null when the set-up gave up early.
    static void TearDownTestSuite() {
        if (server_) server_->stop();
        if (thread_) thread_->join();
        delete thread_;
        delete server_;
        server_ = nullptr;
        thread_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(ok_) << "could not make the test CA or the minisign keys";
        // The installation gets a parent folder of its own, named after the test, so anything left
        // beside it can be counted.
        install_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name() / "Quorvel";
        fs::remove_all(install_.parent_path());
        spit(install_ / "quorvel", "old program");
        spit(install_ / "lib" / "libold.so", "old library");
        // The listing comes last: it records the files present now, and what a test adds later
        // counts as foreign.
        ASSERT_TRUE(write_tree_listing(install_));
    }

    static std::string url(const std::string & path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    static void serve_manifest(std::string text) {
        std::lock_guard lock(mu_);
        manifest_ = std::move(text);
    }
    static std::string pubkey(const std::string & name) { return slurp(root_ / (name + ".pub")); }
    // The trusted comment scripts/package writes.
    static std::string comment_for(const std::string & version, const std::string & platform = "linux-x86_64") {
        return "timestamp:1767225600\tfile:Quorvel_" + version + "_" + platform + ".tar.gz\tversion:" + version +
               "\tplatform:" + platform;
    }
    // Publishes an archive signed by `signer` (the signature of `signed_bytes` when given) with the
    // trusted comment of `version`, or `comment`.
    static void publish(const std::string & archive, const std::string & version, const std::string & signer = "good",
                        std::optional<std::string> signed_bytes = std::nullopt, std::string archive_url = {},
                        std::optional<std::string> comment = std::nullopt) {
        // Signing other bytes than the served ones is how a test gets a tampered archive with a
        // genuine signature.
        spit(root_ / "payload", signed_bytes.value_or(archive));
        // A signature left by an earlier call must not be taken for this one's.
        std::remove((root_ / "payload.minisig").c_str());
        ASSERT_EQ(run({"minisign", "-S", "-s", (root_ / (signer + ".key")).string(), "-m", (root_ / "payload").string(),
                       "-t", comment.value_or(comment_for(version))}),
                  0);
        const auto sig = slurp(root_ / "payload.minisig");
        std::lock_guard lock(mu_);
        archive_ = archive;
        manifest_ = json{{"version", version},
                         {"notes", "更快的识别"},
                         {"pub_date", "2026-03-01T08:00:00Z"},
                         {"platforms",
                          {{"linux-x86_64", {{"url", archive_url.empty() ? url("/Quorvel.tar.gz") : archive_url}, {"signature", sig}}}}}}
                        .dump();
    }
    static std::string new_release() {
        // libold.so is absent, so a merge with the old tree would show. The folders above
        // notes.txt have no entries of their own, so unpacking has to create them.
        return gzip(tar({{"./", "", '5', 0755}, {"./quorvel", "new program", '0', 0755}, {"./lib/", "", '5', 0755},
                         {"./lib/libnew.so", "new library"}, {"./share/quorvel/notes.txt", "说明"}}));
    }

    // A working set-up for a 1.6.2 installation; a test spoils a single field to provoke its
    // refusal.
    UpdaterOptions options(const std::string & key = "good") const {
        UpdaterOptions o;
        o.endpoints = {url("/update.json")};
        o.pubkey = pubkey(key);
        o.current_version = "1.6.2";
        o.install_dir = install_;
        o.ca_file = root_ / "ca.pem";
        return o;
    }

    struct Rig {
        platform::shell::FakeShell shell;
        Rig(UpdaterOptions o) {
            // Jobs run on detached threads, so a command's answer can come from another thread;
            // call() blocks on it.
            register_updater_plugin(shell, std::make_shared<const Updater>(std::move(o)),
                                    [](std::function<void()> job) { std::thread(std::move(job)).detach(); });
            // The process plug-in, as the GTK shell has it.
            shell.add_plugin_command("plugin:process|restart", [this](platform::shell::IpcCall c) {
                // The reply goes out before the restart, so the caller still gets its answer.
                c.reply->resolve(nullptr);
                shell.process().restart();
            });
        }
        platform::shell::FakeShell::Answer call(const std::string & name, json args = json::object()) {
            return shell.invoke(name, std::move(args), "settings").get();
        }
    };

    static inline fs::path root_;
    static inline bool ok_ = false;
    static inline httplib::SSLServer * server_ = nullptr;
    static inline std::thread * thread_ = nullptr;
    static inline int port_ = 0;
    // Guards manifest_ and archive_, which the test's thread writes while the server's handlers
    // read them.
    static inline std::mutex mu_;
    static inline std::string manifest_, archive_;
    fs::path install_;
};

}  // namespace
}  // namespace quorvel::updater

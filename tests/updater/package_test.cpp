// The release archive as scripts/package makes it from this build, installed by the real updater
// from the loopback update server: the manifest and the signature it writes are the ones the updater
// reads, a changed byte is refused with the older tree left alone, the tree lands whole with its
// listing, and the installed program finds its libraries and modules in its own folder. The same
// signed archive offered again under a newer version is refused.
// The key is a throw-away one made by the rig.
#include "update_rig.h"

namespace quorvel::updater {
namespace {

const std::string kVersion = QUORVEL_VERSION;

class Packaging : public Updates {
protected:
    // Runs scripts/package on this build; its exit code, its output in `log`.
    int package(const fs::path & out, std::vector<std::string> extra, std::string * log = nullptr) {
        std::vector<std::string> argv = {"bash",  QUORVEL_PACKAGE_SCRIPT, "--build", QUORVEL_BUILD_DIR, "--no-build",
                                         "--key", (root_ / "good.key").string(), "--out", out.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        const auto output = root_ / "package.log";
        const int rc = run(argv, output);
        if (log) *log = slurp(output);
        return rc;
    }
    fs::path scratch() const { return install_.parent_path(); }
};

// Every library a file asks for, resolved by the dynamic loader: name -> path.
std::map<std::string, std::string> resolved_libraries(const fs::path & file, const fs::path & scratch) {
    const auto out = scratch / "ldd.txt";  // outside the folders the test compares
    EXPECT_EQ(run({"ldd", file.string()}, out), 0) << file;
    std::map<std::string, std::string> libs;
    std::istringstream in(slurp(out));
    for (std::string line; std::getline(in, line);) {
        const auto arrow = line.find(" => ");
        if (arrow == std::string::npos) continue;
        const auto name = line.substr(line.find_first_not_of(" \t"), arrow - line.find_first_not_of(" \t"));
        auto path = line.substr(arrow + 4);
        libs[name] = fs::path(path.substr(0, path.find(" ("))).lexically_normal().string();
    }
    return libs;
}

TEST_F(Packaging, TheReleaseArchiveOfThisBuildInstallsThroughTheUpdater) {
    const auto out = scratch() / "out";
    spit(scratch() / "notes.md", "更快的识别\n");
    std::string log;
    ASSERT_EQ(package(out, {"--test-key", "--url", url("/"), "--notes", (scratch() / "notes.md").string()}, &log), 0) << log;
    const std::string name = "Quorvel_" + kVersion + "_linux-x86_64.tar.gz";
    const auto archive = slurp(out / name);
    ASSERT_FALSE(archive.empty()) << log;

    // The manifest entry, in the updater's format, carries the signature file as Base64.
    const auto manifest = json::parse(slurp(out / "update.json"));
    EXPECT_EQ(manifest["version"], kVersion);
    EXPECT_EQ(manifest["notes"], "更快的识别");
    EXPECT_EQ(manifest["pub_date"].get<std::string>().size(), std::string("2026-03-01T08:00:00Z").size());
    const auto & entry = manifest["platforms"]["linux-x86_64"];
    EXPECT_EQ(entry["url"], url("/" + name));
    EXPECT_EQ(base64_decode(entry["signature"].get<std::string>()), slurp(out / (name + ".minisig")));

    // The first install is the archive unpacked by hand; this one replaces an older release's tree.
    const auto by_hand = scratch() / "by-hand";
    fs::create_directories(by_hand);
    ASSERT_EQ(run({"tar", "-xzf", (out / name).string(), "-C", by_hand.string()}), 0);
    {
        std::lock_guard lock(mu_);
        manifest_ = manifest.dump();
        archive_ = archive;
    }
    auto o = options();
    o.current_version = "0.1.0";
    Rig rig(o);
    {
        // One byte changed on the way: the older tree stays as it was.
        const auto old_tree = tree(scratch());
        auto tampered = archive;
        tampered[tampered.size() / 3] ^= 0x20;
        {
            std::lock_guard lock(mu_);
            archive_ = tampered;
        }
        auto pending = rig.call("plugin:updater|check");
        ASSERT_TRUE(pending.ok) << pending.value;
        auto refused = rig.call("plugin:updater|download_and_install", {{"rid", pending.value["rid"]}});
        EXPECT_EQ(refused.value, json("更新包签名校验失败: 签名无效"));
        EXPECT_EQ(tree(scratch()), old_tree);
        std::lock_guard lock(mu_);
        archive_ = archive;
    }
    auto check = rig.call("plugin:updater|check");
    ASSERT_TRUE(check.ok) << check.value;
    EXPECT_EQ(check.value["version"], kVersion);
    auto done = rig.call("plugin:updater|download_and_install", {{"rid", check.value["rid"]}});
    ASSERT_TRUE(done.ok) << done.value;
    // Exactly what tar unpacks, the listing included: the updater writes the same one afresh.
    EXPECT_EQ(tree(install_), tree(by_hand));
    EXPECT_FALSE(fs::exists(install_ / "lib/libold.so"));
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch()), fs::directory_iterator{}), 4)
        << "the installation, out/, by-hand/ and notes.md: no staging or old tree left";

    // The program, its modules and the libraries they load come from the installed folder.
    const auto installed = fs::canonical(install_);
    for (const auto & [file, wants] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
             {installed / "quorvel", {"libonnxruntime.so.1", "libggml.so.0", "libggml-base.so.0"}},
             {installed / "ggml-cpu/libggml-cpu-x64.so", {"libggml-base.so.0"}},
             {installed / "ggml-cpu/libggml-cpu-haswell.so", {"libggml-base.so.0"}}}) {
        SCOPED_TRACE(file.string());
        const auto libs = resolved_libraries(file, root_);
        for (const auto & [lib, path] : libs) EXPECT_NE(path, "not found") << lib;
        for (const auto & lib : wants) EXPECT_EQ(libs.count(lib) ? libs.at(lib) : "", (installed / "lib" / lib).string());
    }

    // The same signed archive offered as a newer release: refused, shown, and nothing changes.
    const auto before = tree(scratch());
    {
        auto newer = manifest;
        newer["version"] = "99.0.0";
        std::lock_guard lock(mu_);
        manifest_ = newer.dump();
    }
    auto now = options();
    now.current_version = kVersion;
    Rig replay(now);
    auto offered = replay.call("plugin:updater|check");
    ASSERT_TRUE(offered.ok) << offered.value;
    auto refused = replay.call("plugin:updater|download_and_install", {{"rid", offered.value["rid"]}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, json("已拒绝安装更新包: 更新包签名中的版本 " + kVersion + " 与更新清单提供的版本 99.0.0 不一致"));
    EXPECT_EQ(tree(scratch()), before);
}

TEST_F(Packaging, TheScriptRefusesWhatNoUpdaterCouldUse) {
    struct Case {
        const char * what;
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {"an archive URL without TLS", {"--test-key", "--url", "http://127.0.0.1/"},
         "the archive's URL must be https:// (the updater asks nothing else): http://127.0.0.1"},
        // The test build trusts the configuration's key, whose secret half exists nowhere.
        {"a key the build does not trust", {"--url", url("/")}, "the build does not trust " + (root_ / "good.key").string()},
    };
    const auto out = scratch() / "out";
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // A previous run's files must not pass for this one's.
        spit(out / "update.json", "{}");
        std::string log;
        EXPECT_NE(package(out, c.args, &log), 0);
        EXPECT_NE(log.find(c.says), std::string::npos) << log;
        EXPECT_TRUE(fs::is_empty(out)) << "nothing left in " << out;
    }
}

}  // namespace
}  // namespace quorvel::updater

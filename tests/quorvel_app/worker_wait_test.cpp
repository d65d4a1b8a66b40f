// The program's speech workers spin briefly, then wait passively, unless the user's environment chose
// otherwise: the setting must be in place before libgomp loads, which reads it only then.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "run_program.h"
#include "test_scratch.h"

namespace {

std::string libgomp_settings(const std::string & env) {
    const std::string out = (quorvel::test::process_dir() / "worker_wait_probe.txt").string();
    const std::string cmd = "env -u OMP_WAIT_POLICY -u GOMP_SPINCOUNT " + env + " OMP_DISPLAY_ENV=VERBOSE '" +
                            WORKER_WAIT_PROBE + "' 2>&1";
    EXPECT_EQ(quorvel::test::run_program({"/bin/sh", "-c", cmd}, out), 0);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WorkerWait, PassiveUnlessTheUserChose) {
    // libgomp's default spins 300000 times before it sleeps, passive waiting on its own not at all; the program
    // spins a little, or as often as the user said.
    const struct {
        const char * env;
        const char * policy;
        const char * spin_count;
    } cases[] = {
        {"", "'PASSIVE'", "'10000'"},
        {"OMP_WAIT_POLICY=ACTIVE", "'ACTIVE'", "'30000000000'"},
        {"GOMP_SPINCOUNT=1000", "'PASSIVE'", "'1000'"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.env);
        const std::string s = libgomp_settings(c.env);
        EXPECT_NE(s.find(std::string("OMP_WAIT_POLICY = ") + c.policy), std::string::npos) << s;
        EXPECT_NE(s.find(std::string("GOMP_SPINCOUNT = ") + c.spin_count), std::string::npos) << s;
    }
}

}  // namespace

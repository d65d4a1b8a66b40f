#pragma once
// A private desktop for one test process: Xvfb on a free display, a D-Bus session bus and openbox.
// Children are stopped when the session object goes, or with the process that made it.
#include <string>
#include <sys/types.h>
#include <vector>

namespace quorvel::test {

class XSession {
public:
    XSession();
    ~XSession();
    XSession(const XSession &) = delete;
    XSession & operator=(const XSession &) = delete;
    bool ok() const { return ok_; }
    const std::string & display() const { return display_; }
    const std::string & error() const { return error_; }

private:
    bool start();
    std::vector<pid_t> children_;
    std::string display_, error_;
    bool ok_ = false;
};

// Runs a program (argument vector, no shell) to completion; returns its exit code and stdout.
struct RunResult {
    int code = -1;
    std::string out;
};
// With capture off, stdout goes to /dev/null (for programs that leave a daemon holding it open).
RunResult run_program(const std::vector<std::string> & argv, const std::string & stdin_text = {}, bool capture = true);

}  // namespace quorvel::test

// Physical cores from the kernel's CPU topology, limited to the CPUs this process may use.
#include <sched.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "core/backend.h"

namespace harkwell {
namespace {

// The standard library may return 0 when the count is unknown; 1 keeps the result usable as a
// thread count.
int32_t hardware_threads() {
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int32_t>(h);
}

bool read_int(const std::string & path, long & out) {
    std::ifstream in(path);
    return static_cast<bool>(in >> out);
}

// Hyperthreads of one core share a (package, core) pair, so the set counts them once: 16 allowed
// CPUs with two threads per core give 8. The package belongs in the key because core ids repeat
// between sockets. One unreadable topology file drops the whole count in favour of the logical
// one.
int32_t count_cores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return hardware_threads();
    std::set<std::pair<long, long>> cores;  // (package, core)
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        long package = 0;
        long core = 0;
        if (!read_int(base + "physical_package_id", package) || !read_int(base + "core_id", core))
            return hardware_threads();
        cores.emplace(package, core);
    }
    return cores.empty() ? hardware_threads() : static_cast<int32_t>(cores.size());
}

}  // namespace

// Counted once, on the first call; a later change of the process's affinity is not seen.
int32_t physical_cores() {
    static const int32_t n = count_cores();
    return n;
}

}  // namespace harkwell

#include "ggml_cpu/cpu_variants.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "ggml-backend.h"

namespace harkwell::ggml_cpu {
namespace {

namespace fs = std::filesystem;

constexpr const char * kPrefix = "libggml-cpu-";
constexpr const char * kSuffix = ".so";

using ScoreFn = int (*)();
using InitFn = ggml_backend_reg_t (*)();

std::atomic<bool> reentered{false};

// Beside the executable first (a copied install), then where this build wrote them.
std::vector<fs::path> search_dirs() {
    std::vector<fs::path> dirs;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) dirs.push_back(exe.parent_path() / "ggml-cpu");
#ifdef HARKWELL_GGML_CPU_DIR
    dirs.emplace_back(HARKWELL_GGML_CPU_DIR);
#endif
    return dirs;
}

// The module's score: its own check of this CPU, compiled without the variant's instructions, so
// loading a module this machine cannot run is safe as long as nothing else in it is called.
int score_of(const fs::path & path) {
    void * handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return 0;
    auto score = reinterpret_cast<ScoreFn>(::dlsym(handle, "ggml_backend_score"));
    const int s = score != nullptr ? score() : 0;
    ::dlclose(handle);
    return s;
}

std::vector<Variant> scan() {
    std::map<std::string, Variant> found;  // the first directory that has a name wins
    for (const fs::path & dir : search_dirs()) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (!file.starts_with(kPrefix) || !file.ends_with(kSuffix)) continue;
            const std::string name = file.substr(std::char_traits<char>::length(kPrefix),
                                                 file.size() - std::char_traits<char>::length(kPrefix) -
                                                     std::char_traits<char>::length(kSuffix));
            if (name.empty() || found.contains(name)) continue;
            found[name] = Variant{name, it->path().string(), score_of(it->path())};
        }
    }
    std::vector<Variant> out;
    for (auto & [name, v] : found) out.push_back(std::move(v));
    std::stable_sort(out.begin(), out.end(), [](const Variant & a, const Variant & b) { return a.score > b.score; });
    return out;
}

// Loads the module for good (backend threads may outlive any caller) and returns its registration.
ggml_backend_reg_t open_module(const Variant & v) {
    void * handle = ::dlopen(v.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    auto init = reinterpret_cast<InitFn>(::dlsym(handle, "ggml_backend_init"));
    ggml_backend_reg_t reg = init != nullptr ? init() : nullptr;
    if (reg == nullptr) ::dlclose(handle);
    return reg;
}

const Variant * find_runnable(const std::string & name) {
    for (const Variant & v : variants())
        if (v.name == name && v.score > 0) return &v;
    return nullptr;
}

}  // namespace

const std::vector<Variant> & variants() {
    static const std::vector<Variant> all = scan();
    return all;
}

const Variant * ensure_loaded() {
    // A module whose start calls back into ensure_loaded() (a program that exports its own copies of
    // the CPU entry points binds the module's calls to them) must fail, not wait on itself.
    thread_local bool loading = false;
    if (loading) {
        reentered.store(true);
        return nullptr;
    }
    static std::mutex mutex;
    static bool done = false;
    static const Variant * active = nullptr;
    const std::lock_guard lock(mutex);
    if (done) return active;
    loading = true;
    std::vector<const Variant *> order;
    if (const char * want = std::getenv("HARKWELL_CPU_VARIANT"); want != nullptr && *want != '\0')
        if (const Variant * v = find_runnable(want)) order.push_back(v);
    for (const Variant & v : variants())
        if (v.score > 0) order.push_back(&v);
    for (const Variant * v : order) {
        if (ggml_backend_reg_t reg = open_module(*v)) {
            ggml_backend_register(reg);
            active = v;
            break;
        }
    }
    loading = false;
    done = true;
    return active;
}

std::string load_failure() {
    if (ensure_loaded() != nullptr) return {};
    if (reentered.load()) return "the module's start called back into the loader (its entry points bound outside the module)";
    for (const Variant & v : variants())
        if (v.score > 0) return "no runnable module could be opened";
    return variants().empty() ? "no module found" : "no module runs on this machine";
}

void * active_symbol(const char * name) {
    const Variant * v = ensure_loaded();
    // Already loaded for good: this only finds the handle again.
    void * handle = v != nullptr ? ::dlopen(v->path.c_str(), RTLD_NOW | RTLD_NOLOAD) : nullptr;
    return handle != nullptr ? ::dlsym(handle, name) : nullptr;
}

ggml_backend_reg * open_variant(const std::string & name) {
    static std::mutex mutex;
    static std::map<std::string, ggml_backend_reg_t> opened;
    const std::lock_guard lock(mutex);
    if (auto it = opened.find(name); it != opened.end()) return it->second;
    const Variant * v = find_runnable(name);
    ggml_backend_reg_t reg = v != nullptr ? open_module(*v) : nullptr;
    if (reg != nullptr) opened[name] = reg;
    return reg;
}

void * variant_symbol(const std::string & name, const char * symbol) {
    if (open_variant(name) == nullptr) return nullptr;
    const Variant * v = find_runnable(name);
    // Loaded for good by open_variant(): this only finds the handle again.
    void * handle = ::dlopen(v->path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    return handle != nullptr ? ::dlsym(handle, symbol) : nullptr;
}

}  // namespace harkwell::ggml_cpu

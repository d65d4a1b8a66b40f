#pragma once
// ggml's CPU backend comes as one module per instruction-set level (libggml-cpu-<name>.so, built by
// cmake/ggml_cpu_variants.cmake). This picks the best one the running machine supports and registers
// it with ggml, once per process; until then ggml has no CPU device. HARKWELL_CPU_VARIANT=<name>
// asks for a given variant instead (ignored, with the best taken, when this machine cannot run it).
//
// Whoever links ggml also gets ggml-cpu.h's ggml_backend_cpu_init, ggml_backend_cpu_set_n_threads,
// ggml_backend_is_cpu, ggml_backend_cpu_reg and ggml_get_type_traits_cpu from here; they load the backend
// first.
#include <string>
#include <vector>

struct ggml_backend_reg;

namespace harkwell::ggml_cpu {

struct Variant {
    std::string name;  // "zen4", "haswell", ...
    std::string path;
    int score = 0;     // ggml's score on this machine; 0: it cannot run here
};

// Every variant found, best first (highest score). Scanned once.
const std::vector<Variant> & variants();

// Loads and registers the CPU backend on first use; thread-safe. The variant in use, or null when
// none could be loaded (no module found, none runs here, or a module's start called back into this
// function: that fails at once instead of waiting on itself).
const Variant * ensure_loaded();

// Why ensure_loaded() gave null (empty when a variant is loaded).
std::string load_failure();

// A symbol of the loaded variant's module (its kernels' tables, say); null when none is loaded or it lacks it.
void * active_symbol(const char * name);

// A variant's backend registration on its own, not put in ggml's registry: lets a caller run the
// same graph on two variants. Null when the variant is absent or cannot run here. Kept loaded for
// the life of the process.
ggml_backend_reg * open_variant(const std::string & name);

// A symbol of a variant's module opened by open_variant() (its kernels' tables, say: tests compare kernels of
// ours with every variant's); null when the variant cannot run here or lacks the symbol.
void * variant_symbol(const std::string & name, const char * symbol);

}  // namespace harkwell::ggml_cpu

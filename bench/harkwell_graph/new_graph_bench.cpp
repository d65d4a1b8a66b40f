// graph::new_graph checks the context's room before ggml_new_graph_custom, which would abort on a full context.
// This prints what that check costs, per graph size: new_graph against ggml_new_graph_custom on the same context
// (tens of nanoseconds either way, so their ratio says little), and the difference as a share of building a
// graph of that size (a chain of adds expanded into it), target under 0.1%. Each figure is the median of rounds
// that interleave both sides.
//   harkwell_graph_bench [--rounds=N] [--calls=N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/graph_util.h"
#include "ggml.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// Nanoseconds per call of `make` on a context reset before each call.
template <class Make>
double ns_per_call(ggml_context * ctx, int calls, Make make) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i) {
        ggml_reset(ctx);
        if (make() == nullptr) std::abort();  // the context is sized to hold every graph here
    }
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
}

}  // namespace

int main(int argc, char ** argv) {
    int rounds = 9, calls = 2000;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--calls=", 8) == 0) calls = std::max(1, std::atoi(argv[i] + 8));
        else {
            std::fprintf(stderr, "usage: %s [--rounds=N] [--calls=N]\n", argv[0]);
            return 2;
        }
    }
    std::printf("graph::new_graph's room check, median of %d rounds of %d calls\n", rounds, calls);
    std::printf("%8s %14s %14s %8s %16s %12s\n", "nodes", "ggml ns", "new_graph ns", "ratio", "graph build ns",
                "check share");
    bool ok = true;
    for (const int nodes : {2048, 4096, 8192, 16384}) {
        ggml_context * ctx = harkwell::graph::new_context(harkwell::graph::graph_ctx_bytes(nodes, 0));
        if (ctx == nullptr) return 1;
        std::vector<double> plain, checked, ratio, build, share;
        for (int r = 0; r < rounds; ++r) {
            const double p = ns_per_call(ctx, calls, [&] { return ggml_new_graph_custom(ctx, nodes, false); });
            const double c = ns_per_call(ctx, calls, [&] { return harkwell::graph::new_graph(ctx, nodes); });
            // A graph of about `nodes` / 2 adds over one small input, as a family's builder fills one.
            const int build_calls = std::max(1, calls / 20);
            const double b = ns_per_call(ctx, build_calls, [&] {
                ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
                ggml_cgraph * g = harkwell::graph::new_graph(ctx, nodes);
                if (g == nullptr) return g;
                for (int i = 0; i < nodes / 2 - 2; ++i) x = ggml_add(ctx, x, x);
                ggml_build_forward_expand(g, x);
                return g;
            });
            plain.push_back(p);
            checked.push_back(c);
            ratio.push_back(c / p);
            build.push_back(b);
            share.push_back((c - p) / b);
        }
        const double rt = median(ratio), sh = median(share);
        ok = ok && sh < 0.001;
        std::printf("%8d %14.0f %14.0f %7.3fx %16.0f %11.3f%%\n", nodes, median(plain), median(checked), rt,
                    median(build), 100.0 * sh);
        ggml_free(ctx);
    }
    std::printf("%s\n", ok ? "within target (the check under 0.1% of a graph build)" : "OUTSIDE target");
    return 0;
}

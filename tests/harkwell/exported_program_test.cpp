// A program linked with --export-dynamic (as a desktop program is) defines ggml's CPU entry points in
// its dynamic symbol table. The CPU backend module's own start calls one of them; it must bind inside
// the module, or the backend's one-time load calls itself and waits for good.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "harkwell.h"

namespace {

TEST(ExportedProgram, LoadsTheCpuBackendWithoutWaitingOnItself) {
    auto init = std::async(std::launch::async, [] {
        const harkwell_status s = harkwell_init_backends_default();
        return std::pair{s, harkwell_device_count()};
    });
    if (init.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the backend's start never returned (it waits on itself)";
        std::quick_exit(1);  // the stuck thread cannot be joined
    }
    const auto [status, devices] = init.get();
    EXPECT_EQ(status, HARKWELL_OK);
    EXPECT_GE(devices, 1);
    // The program's own copy of the entry point (what the module would have bound to) works too.
    ggml_backend_t cpu = ggml_backend_cpu_init();
    EXPECT_NE(cpu, nullptr);
    ggml_backend_free(cpu);
}

}  // namespace

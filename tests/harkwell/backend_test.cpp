// Backend classification and selection, device enumeration, contained teardown and thread counts.
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/backend.h"
#include "ggml_cpu/cpu_variants.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "harkwell.h"
#include "support/log_capture.h"

namespace backend_test {

using harkwell::BackendKind;
using harkwell::testing::LogCapture;

namespace {

// Sets an environment variable for the scope of a test.
class ScopedEnv {
public:
    // Overwrites any value already set. The destructor removes the variable and does not bring an
    // earlier value back. Only the pointer to the name is kept, so the name must outlive the
    // object, as the string literals used here do.
    ScopedEnv(const char * name, const char * value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    const char * name_;
};

ggml_backend_dev_t cpu_device() {
    harkwell::ggml_cpu::ensure_loaded();  // ggml has no CPU device until a variant is registered
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) return ggml_backend_dev_get(i);
    // Null when no CPU device is registered; GivenDevice asserts against that before using the
    // handle.
    return nullptr;
}

TEST(BackendKinds, ClassifiedByDeviceTypeThenRegistryName) {
    // The device type decides first: a CPU type stays Cpu even with the registry name "Metal", and
    // the unknown type 9 stays Unknown even with "CUDA". The registry name matters only for the
    // two GPU types, where a missing or unlisted name gives the general Gpu kind.
    const struct {
        int type;
        const char * reg;
        BackendKind want;
    } rows[] = {
        {GGML_BACKEND_DEVICE_TYPE_CPU, "Metal", BackendKind::Cpu},
        {GGML_BACKEND_DEVICE_TYPE_ACCEL, nullptr, BackendKind::Accel},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "MTL0", BackendKind::Metal},
        {GGML_BACKEND_DEVICE_TYPE_IGPU, "Metal", BackendKind::Metal},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "Vulkan0", BackendKind::Vulkan},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "CUDA", BackendKind::Cuda},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "ROCm", BackendKind::Rocm},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "SYCL", BackendKind::Sycl},
        {GGML_BACKEND_DEVICE_TYPE_GPU, "OpenCL", BackendKind::Gpu},
        {GGML_BACKEND_DEVICE_TYPE_GPU, nullptr, BackendKind::Gpu},
        {9, "CUDA", BackendKind::Unknown},
    };
    for (const auto & r : rows)
        EXPECT_EQ(harkwell::classify_backend_type(r.type, r.reg), r.want) << r.type << " " << (r.reg ? r.reg : "(null)");
    EXPECT_STREQ(harkwell::kind_name(BackendKind::Gpu), "gpu");
    EXPECT_STREQ(harkwell::kind_name(static_cast<BackendKind>(42)), "unknown");
    EXPECT_EQ(harkwell::classify_device(nullptr), BackendKind::Unknown);
    EXPECT_EQ(harkwell::classify_device(cpu_device()), BackendKind::Cpu);
}

// The input holds device types and the result holds their positions. In {0, 2, 1, 3, 1} the
// discrete GPUs sit at 2 and 4 and the integrated one at 1, so the order is 2, 4, 1; the CPU and
// the accelerator are left out.
TEST(BackendKinds, ProbeOrderDiscreteGpusFirst) {
    // cpu, igpu, gpu, accel, gpu
    EXPECT_EQ(harkwell::gpu_probe_order({0, 2, 1, 3, 1}), (std::vector<int>{2, 4, 1}));
    EXPECT_TRUE(harkwell::gpu_probe_order({0, 3}).empty());
}

TEST(BackendSelection, CpuRequestsAndAutomaticOnAMachineWithoutGpu) {
    // Automatic is expected to end on the CPU, which holds only where no GPU is found. Its log
    // text is not pinned; the two explicit CPU requests must each say which form was used.
    for (int request : {HARKWELL_BACKEND_AUTO, HARKWELL_BACKEND_CPU, HARKWELL_BACKEND_CPU_WITH_ACCEL}) {
        LogCapture logs;
        harkwell::BackendPlan plan;
        ASSERT_EQ(harkwell::load_common::init_backends(request, nullptr, "fam", plan), HARKWELL_OK) << request;
        EXPECT_EQ(plan.primary_kind, BackendKind::Cpu);
        ASSERT_FALSE(plan.backends.empty());
        EXPECT_EQ(plan.backends.back(), plan.primary) << "the CPU backend closes the list";
        if (request == HARKWELL_BACKEND_CPU) {
            EXPECT_TRUE(logs.has("fam: using cpu backend (strict)")) << logs.dump();
        }
        if (request == HARKWELL_BACKEND_CPU_WITH_ACCEL) {
            EXPECT_TRUE(logs.has("fam: using cpu backend (with accel)")) << logs.dump();
        }
    }
}

TEST(BackendSelection, GivenDevice) {
    ggml_backend_dev_t cpu = cpu_device();
    ASSERT_NE(cpu, nullptr);
    // A given device has to agree with the request, and automatic agrees with the CPU device. The
    // address 0x10 was not handed out by ggml, so it has to be compared with the registered
    // devices before anything is read through it. The last row shows that a valid device does not
    // excuse a bad request value.
    const struct {
        const char * name;
        int request;
        ggml_backend_dev_t device;
        harkwell_status want;
        const char * message;
    } rows[] = {
        {"cpu device, cpu request", HARKWELL_BACKEND_CPU, cpu, 0, "fam: using selected cpu device: "},
        {"cpu device, automatic", HARKWELL_BACKEND_AUTO, cpu, 0, "fam: using selected cpu device: "},
        {"cpu device, vulkan request", HARKWELL_BACKEND_VULKAN, cpu, 1,
         "fam: selected cpu device does not match requested vulkan backend"},
        {"unregistered handle", HARKWELL_BACKEND_AUTO, reinterpret_cast<ggml_backend_dev_t>(0x10), 1,
         "fam: device handle is not registered with this runtime"},
        {"request out of range", 9, cpu, 1, "fam: invalid harkwell_backend_request value 9"},
    };
    for (const auto & r : rows) {
        LogCapture logs;
        harkwell::BackendPlan plan;
        EXPECT_EQ(harkwell::load_common::init_backends(r.request, r.device, "fam", plan), r.want) << r.name;
        EXPECT_TRUE(logs.has(r.message)) << r.name << "\n" << logs.dump();
    }
}

TEST(FaultInjection, DeviceInitThrowIsContained) {
    ScopedEnv env("HARKWELL_TEST_DEV_INIT_THROW", "*");
    LogCapture logs;
    harkwell::BackendPlan plan;
    // The injected exception must come back as a status. Two records are expected: one for the
    // device being skipped, and one for the selection failing because that device was the only
    // candidate.
    EXPECT_EQ(harkwell::load_common::init_backends(HARKWELL_BACKEND_CPU, cpu_device(), "fam", plan), HARKWELL_ERR_BACKEND);
    const std::string name = ggml_backend_dev_name(cpu_device());
    EXPECT_TRUE(logs.has("fam: device \"" + name + "\" init threw: HARKWELL_TEST_DEV_INIT_THROW fault injection - skipping it"))
        << logs.dump();
    EXPECT_TRUE(logs.has("fam: failed to initialize selected device " + name)) << logs.dump();
}

TEST(FaultInjection, TeardownThrowIsLoggedAndContained) {
    ScopedEnv env("HARKWELL_TEST_TEARDOWN_THROW", "1");
    // Made before the capture: a debug ggml logs its first backend registration.
    ggml_backend_t backend = ggml_backend_cpu_init();
    LogCapture logs;
    harkwell::safe_backend_free(backend);
    EXPECT_TRUE(logs.has("ggml_backend_free threw during teardown (contained; resource may leak): "
                         "HARKWELL_TEST_TEARDOWN_THROW fault injection"))
        << logs.dump();
    harkwell::safe_backend_free(nullptr);  // nothing to free, nothing logged
    // One record in total shows that the null call added none. It also depends on the backend
    // being made before the capture starts.
    EXPECT_EQ(logs.lines().size(), 1u) << logs.dump();
}

TEST(FaultInjection, SimdgroupOverrideByName) {
    EXPECT_FALSE(harkwell::load_common::metal_backend_lacks_simdgroup_mm(nullptr, cpu_device()));
    {
        ScopedEnv env("HARKWELL_TEST_METAL_NO_SIMDGROUP_MM", "*");
        EXPECT_TRUE(harkwell::load_common::metal_backend_lacks_simdgroup_mm(nullptr, cpu_device()));
    }
    {
        ScopedEnv env("HARKWELL_TEST_METAL_NO_SIMDGROUP_MM", "no-such-device");
        EXPECT_FALSE(harkwell::load_common::metal_backend_lacks_simdgroup_mm(nullptr, cpu_device()));
    }
}

TEST(Devices, EnumerationAndInfo) {
    EXPECT_EQ(harkwell_init_backends_default(), HARKWELL_OK);
    const int32_t n = harkwell_device_count();
    ASSERT_GE(n, 1);
    // Valid positions run from 0 to n - 1, so -1 and n are the nearest misses on either side; both
    // give null.
    EXPECT_EQ(harkwell_device_get(-1), nullptr);
    EXPECT_EQ(harkwell_device_get(n), nullptr);

    harkwell_device dev = harkwell_device_get(0);
    harkwell_device_info full;
    // Must come before the query: the library goes by the size stored in the record to know how
    // much it may fill.
    harkwell_device_info_init(&full);
    ASSERT_EQ(harkwell_device_get_info(dev, &full), HARKWELL_OK);
    EXPECT_STREQ(full.kind, "cpu");
    EXPECT_EQ(full.type, HARKWELL_DEVICE_CPU);
    EXPECT_NE(full.name, nullptr);

    // A 32-byte record gets name, description and kind only.
    unsigned char buf[64];
    // A known pattern makes stray writes visible: after the call, bytes 32 to 63 must still read
    // 0x77.
    std::memset(buf, 0x77, sizeof buf);
    uint64_t size = 32;
    // The size is the record's first 8 bytes. With it, three 8-byte pointers end at 32, which is
    // why that is enough to hold the kind.
    std::memcpy(buf, &size, 8);
    ASSERT_EQ(harkwell_device_get_info(dev, reinterpret_cast<harkwell_device_info *>(buf)), HARKWELL_OK);
    EXPECT_STREQ(reinterpret_cast<harkwell_device_info *>(buf)->kind, "cpu");
    for (std::size_t i = 32; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0x77) << "byte " << i;

    // At 24 bytes the third pointer no longer fits, so the call is refused instead of being filled
    // in part.
    size = 24;
    std::memcpy(buf, &size, 8);
    EXPECT_EQ(harkwell_device_get_info(dev, reinterpret_cast<harkwell_device_info *>(buf)), HARKWELL_ERR_STRUCT_SIZE);
    EXPECT_EQ(harkwell_device_get_info(dev, nullptr), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(harkwell_device_get_info(nullptr, &full), HARKWELL_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(harkwell_device_get_info(reinterpret_cast<harkwell_device>(0x10), &full), HARKWELL_ERR_INVALID_ARGUMENT);
}

TEST(ThreadCounts, DefaultsAndSchedulerCap) {
    // Cores this process may use: a CPU set (taskset, a container) can hold fewer than the machine has.
    const int32_t h = harkwell::physical_cores();
    ASSERT_GE(h, 1);
    // Zero and negative counts both mean "choose for me" and give the number of usable cores.
    EXPECT_EQ(harkwell::default_n_threads(0), h);
    EXPECT_EQ(harkwell::default_n_threads(-3), h);
    EXPECT_EQ(harkwell::default_n_threads(h), h);
    // With a single core this would repeat the check above, because 1 and h are then the same.
    if (h > 1) {
        EXPECT_EQ(harkwell::default_n_threads(1), 1);
    }
    // The default for a scheduler stops at 8 threads: 16 cores give 8, and 4 cores give 4.
    EXPECT_EQ(harkwell::configure_sched_n_threads(nullptr, 0), std::min(h, 8));
    // A count asked for is taken up to the cores there are (two on a small CI machine).
    EXPECT_EQ(harkwell::configure_sched_n_threads(nullptr, 3), std::min(h, 3));
    // The limit of 8 does not apply to a count that was asked for; only the cores do. With 16
    // cores, this request gives 16.
    EXPECT_EQ(harkwell::configure_sched_n_threads(nullptr, 100'000), h);
}

}  // namespace

}  // namespace backend_test

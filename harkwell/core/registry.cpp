// The architecture table: one row per family, in lookup order. A family that has landed points its row at
// its own `harkwell::<family>::arch`; a row still holding a placeholder (name only) makes a file of that
// architecture load with status 2. The legacy-format table below works the same way for files without GGUF.
#include <array>

#include "core/arch.h"
#include "core/bin_loader.h"

namespace harkwell::funasr_nano {
extern const ArchOps arch;
}
namespace harkwell::sortformer {
extern const ArchOps arch;
}
namespace harkwell::parakeet {
extern const ArchOps arch;
}
namespace harkwell::voxtral {
extern const ArchOps arch;
}
namespace harkwell::voxtral_realtime {
extern const ArchOps arch;
}
namespace harkwell::whisper {
extern const ArchOps arch;
harkwell_status load_from_bin(const char * path, const harkwell_model_load_params * params, harkwell_model ** out);
}  // namespace harkwell::whisper
namespace harkwell::moonshine {
extern const ArchOps arch;
}
namespace harkwell::moonshine_streaming {
extern const ArchOps arch;
}
namespace harkwell::sensevoice {
extern const ArchOps arch;
}
namespace harkwell::gigaam {
extern const ArchOps arch;
}
namespace harkwell::medasr {
extern const ArchOps arch;
}
namespace harkwell::qwen3_asr {
extern const ArchOps arch;
}
namespace harkwell::granite {
extern const ArchOps arch;
}
namespace harkwell::granite_nar {
extern const ArchOps arch;
}
namespace harkwell::canary {
extern const ArchOps arch;
}
namespace harkwell::moss {
extern const ArchOps arch;
}
namespace harkwell::canary_qwen {
extern const ArchOps arch;
}
namespace harkwell::cohere {
extern const ArchOps arch;
}

namespace harkwell {
namespace {

constexpr std::array<const ArchOps *, 18> kTable = {
    &parakeet::arch, &cohere::arch, &canary::arch,    &qwen3_asr::arch, &voxtral::arch, &voxtral_realtime::arch,
    &canary_qwen::arch, &whisper::arch, &moonshine::arch,  &moonshine_streaming::arch, &sensevoice::arch, &funasr_nano::arch,
    &gigaam::arch, &granite::arch, &granite_nar::arch, &medasr::arch, &moss::arch,    &sortformer::arch,
};

// Legacy formats, by magic; the Whisper family reads its own.
harkwell_status check_whisper_bin(const char * path) {
    bin_loader::WhisperBinModel bin;
    return bin_loader::parse_whisper_bin(path, bin);
}

constexpr std::array<LegacyFormat, 1> kLegacy = {{
    {.magic = 0x67676D6Cu, .arch = "whisper", .load = &whisper::load_from_bin, .check = &check_whisper_bin},  // the bytes "lmgg"
}};

}  // namespace

std::span<const ArchOps * const> arch_table() { return kTable; }
std::span<const LegacyFormat> legacy_formats() { return kLegacy; }

}  // namespace harkwell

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

namespace harkwell {
namespace {

// Families not built yet: the name is known, no slot is filled.
constexpr ArchOps pending(const char * name) { return ArchOps{.name = name}; }

constexpr ArchOps kCohere = pending("cohere_asr");
constexpr ArchOps kCanary = pending("canary");
constexpr ArchOps kQwen3Asr = pending("qwen3_asr");
constexpr ArchOps kVoxtral = pending("voxtral");
constexpr ArchOps kVoxtralRealtime = pending("voxtral_realtime");
constexpr ArchOps kCanaryQwen = pending("canary_qwen");
constexpr ArchOps kWhisper = pending("whisper");
constexpr ArchOps kMoonshine = pending("moonshine");
constexpr ArchOps kMoonshineStreaming = pending("moonshine_streaming");
constexpr ArchOps kSenseVoice = pending("sensevoice");
constexpr ArchOps kGigaam = pending("gigaam");
constexpr ArchOps kGranite = pending("granite_speech");
constexpr ArchOps kGraniteNar = pending("granite_speech_nar");
constexpr ArchOps kMedasr = pending("medasr");
constexpr ArchOps kMoss = pending("moss");

constexpr std::array<const ArchOps *, 18> kTable = {
    &parakeet::arch, &kCohere,    &kCanary,     &kQwen3Asr, &kVoxtral, &kVoxtralRealtime,
    &kCanaryQwen, &kWhisper, &kMoonshine,  &kMoonshineStreaming, &kSenseVoice, &funasr_nano::arch,
    &kGigaam,   &kGranite,   &kGraniteNar, &kMedasr,   &kMoss,    &sortformer::arch,
};

// Legacy formats, by magic. The Whisper family claims its files by putting `&whisper::load_from_bin` (declared
// here beside its arch) into the `load` slot of its row.
harkwell_status check_whisper_bin(const char * path) {
    bin_loader::WhisperBinModel bin;
    return bin_loader::parse_whisper_bin(path, bin);
}

constexpr std::array<LegacyFormat, 1> kLegacy = {{
    {.magic = 0x67676D6Cu, .arch = "whisper", .load = nullptr, .check = &check_whisper_bin},  // the bytes "lmgg"
}};

}  // namespace

std::span<const ArchOps * const> arch_table() { return kTable; }
std::span<const LegacyFormat> legacy_formats() { return kLegacy; }

}  // namespace harkwell

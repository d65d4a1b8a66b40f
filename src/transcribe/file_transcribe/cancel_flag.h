#pragma once
// Cancellation of the running media transcription. The command sets it; the file pipeline clears
// it when a transcription starts and polls it between steps.
#include <atomic>

namespace quorvel::transcribe {

inline std::atomic<bool> TRANSCRIBE_CANCEL_FLAG{false};

}  // namespace quorvel::transcribe

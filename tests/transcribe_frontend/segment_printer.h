#pragma once
// Readable segments in test failure messages.
#include <ostream>

#include "transcribe/frontend/vad_post_processor.h"

namespace quorvel::transcribe {
inline void PrintTo(const VadSegment & s, std::ostream * os) { *os << "[" << s.start_ms << ", " << s.end_ms << "]"; }
}  // namespace quorvel::transcribe

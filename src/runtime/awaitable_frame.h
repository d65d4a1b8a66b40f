#pragma once
// g++ reports asio's recycled coroutine frames as freed by a mismatched operator delete when it
// inlines the frame's allocation into a large coroutine (-Wmismatched-new-delete). Both sides are
// the frame class's own operator new and delete, so the report is false; a coroutine that draws it
// is wrapped in these two lines rather than turning the warning off everywhere.
#if defined(__GNUC__) && !defined(__clang__)
#define QUORVEL_AWAITABLE_FRAME_WARNING_OFF \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmismatched-new-delete\"")
#define QUORVEL_AWAITABLE_FRAME_WARNING_ON _Pragma("GCC diagnostic pop")
#else
#define QUORVEL_AWAITABLE_FRAME_WARNING_OFF
#define QUORVEL_AWAITABLE_FRAME_WARNING_ON
#endif

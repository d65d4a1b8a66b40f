#pragma once
// Results of the channel operations that did not go through.
namespace quorvel::runtime {

// The channel was closed; the value that could not be sent comes back.
template <class T> struct SendError {
    T value;
};

// try_send: no room, or closed; the value comes back.
template <class T> struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
};

// try_recv: nothing buffered yet, or closed and drained.
enum class TryRecvError { Empty, Closed };

}  // namespace quorvel::runtime

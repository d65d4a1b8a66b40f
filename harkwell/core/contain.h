#pragma once
// No exception leaves an exported entry: out-of-memory becomes 7, anything else 8, each with a log line
// naming the entry. An entry also answers 7 for a failure that an allocation caused out of its code's sight
// (core/out_of_memory.h).
#include <exception>
#include <new>

#include "core/log.h"
#include "core/out_of_memory.h"

namespace harkwell {

template <class Body> harkwell_status contained(const char * entry, Body && body) {
    oom::Record record;
    const oom::Scope scope(record);
    try {
        return oom::settle(body(), record);
    } catch (const std::bad_alloc &) {
        log_msg(HARKWELL_LOG_ERROR, "%s: out of memory", entry);
        return HARKWELL_ERR_OUT_OF_MEMORY;
    } catch (const std::exception & e) {
        log_msg(HARKWELL_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
        return HARKWELL_ERR_BACKEND;
    } catch (...) {
        log_msg(HARKWELL_LOG_ERROR, "%s: caught unknown backend exception", entry);
        return HARKWELL_ERR_BACKEND;
    }
}

// For the two entries that return a value instead of a status: no out-of-memory row.
template <class T, class Body> T contained_value(const char * entry, T fallback, Body && body) {
    try {
        return body();
    } catch (const std::exception & e) {
        log_msg(HARKWELL_LOG_ERROR, "%s: caught backend exception: %s", entry, e.what());
    } catch (...) {
        log_msg(HARKWELL_LOG_ERROR, "%s: caught unknown backend exception", entry);
    }
    return fallback;
}

}  // namespace harkwell

/*
 * Gets the text of an exception by rethrowing it and catching it by type.
 */
#include "runtime/describe.h"

namespace quorvel::runtime {

std::string describe(std::exception_ptr e, std::string_view fallback) {
    if (!e) return std::string(fallback);
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception & ex) {
        return ex.what();
    } catch (const char * s) {
        // A null `char` pointer can be thrown too, and building a string from it would be
        // undefined.
        return s ? std::string(s) : std::string(fallback);
    } catch (const std::string & s) {
        return s;
    } catch (...) {
        return std::string(fallback);
    }
}

}  // namespace quorvel::runtime

#pragma once
// The last catch of a thread the kit starts and of a call the host makes: an
// exception that would leave it (and end the host through std::terminate, or
// unwind through the host's C frames) becomes the failure report its caller
// gives instead (a STOPPED state with a reason, a failed result).
#include <cxxabi.h>

#include <exception>

namespace kestrova {
namespace media {

namespace detail {

template <class Failed>
void reportFailure(Failed& failed, const char* text) {
    try {
        failed(text != nullptr && *text != '\0' ? text : "unknown exception");
    } catch (const abi::__forced_unwind&) {
        throw;  // a cancelled thread must go on unwinding
    } catch (...) {
        // The report itself failed (no memory left for its text): nothing
        // more can be said, and nothing may leave.
    }
}

}  // namespace detail

// Runs body(); true when it returned. When it threw, failed(text) runs with
// the exception's text and the result is false. Nothing leaves but a
// thread's cancellation.
template <class Body, class Failed>
bool runReporting(Body&& body, Failed&& failed) {
    try {
        body();
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        detail::reportFailure(failed, e.what());
    } catch (...) {
        detail::reportFailure(failed, "unknown exception");
    }
    return false;
}

}  // namespace media
}  // namespace kestrova

// What both codec modules (picture_tiff.cpp, picture_exr.cpp) use to keep C++ on their side of the
// plain-C boundary (codec_module.h): their failures become a status and a reason, never an exception.
#pragma once

#include "cli/pictures/codec_module.h"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <new>
#include <string>

namespace vbcli::codec_module {

// A failure whose reason goes back to the program as text.
struct Failure {
    std::string reason;
};
// A sink callback said no: the program keeps its own reason.
struct Refusal {};

// Stops the read when a sink callback refused.
inline void require(int callback_result) {
    if (callback_result != 0) throw Refusal{};
}

// Copies a failure's reason into the caller's buffer while the exception that holds it is still alive: an
// exception object ends with its catch block, and its what() with it.
inline void keepReason(char *error, std::size_t error_size, const char *reason) noexcept {
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason);
}

// Runs a read or write, turning what it throws into the module's status and, for a failure, its reason in the
// caller's buffer: nothing is thrown out of it.
template <typename Body>
int guarded(char *error, std::size_t error_size, Body body) noexcept {
    try {
        body();
        return VB_CODEC_OK;
    } catch (const Refusal &) {
        return VB_CODEC_REFUSED;
    } catch (const Failure &f) {
        keepReason(error, error_size, f.reason.c_str());
    } catch (const std::bad_alloc &) {
        keepReason(error, error_size, "out of memory");
    } catch (const std::exception &e) {
        keepReason(error, error_size, e.what());
    } catch (...) {
        keepReason(error, error_size, "unknown error");
    }
    return VB_CODEC_FAILED;
}

}  // namespace vbcli::codec_module

// The module's one exported function.
#define VB_CODEC_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

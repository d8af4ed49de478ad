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

// Runs a read or write, turning what it throws into the module's status and, for a failure, its reason in the
// caller's buffer: nothing is thrown out of it.
template <typename Body>
int guarded(char *error, std::size_t error_size, Body body) noexcept {
    const char *reason = "unknown error";
    std::string text;
    try {
        body();
        return VB_CODEC_OK;
    } catch (const Refusal &) {
        return VB_CODEC_REFUSED;
    } catch (const Failure &f) {
        try {
            text = f.reason;
            reason = text.c_str();
        } catch (...) {
            reason = "out of memory";
        }
    } catch (const std::bad_alloc &) {
        reason = "out of memory";
    } catch (const std::exception &e) {
        reason = e.what();
    } catch (...) {
    }
    if (error != nullptr && error_size > 0) std::snprintf(error, error_size, "%s", reason);
    return VB_CODEC_FAILED;
}

}  // namespace vbcli::codec_module

// The module's one exported function.
#define VB_CODEC_MODULE_EXPORT extern "C" __attribute__((visibility("default")))

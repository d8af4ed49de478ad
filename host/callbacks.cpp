// The stand-in host's call log and faults, its string formatting callbacks and the basic suite that hands out
// the others. Each call is logged with its result and can be made to fail by a fault.
#include "host/host_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vbhost {

namespace {

// A rule matches an op that equals it, or that starts with the rule followed by a colon; so
// "AcquireSuite" matches "AcquireSuite:X" but not "AcquireSuiteX".
bool opMatches(const std::string &rule, const std::string &op) {
    if (rule == op) return true;
    // A rule naming just "AcquireSuite" or "ReleaseSuite" applies to every suite.
    return op.size() > rule.size() && op.compare(0, rule.size(), rule) == 0 && op[rule.size()] == ':';
}

}  // namespace

// ---------------------------------------------------------------- call log and faults

PF_Err Host::Impl::Fire(const std::string &op) {
    // Each matching fault counts its own calls and fires once, on the nth; with nth 3, the third
    // matching call fails and later ones succeed again.
    std::lock_guard<std::mutex> lock(mu);
    PF_Err err = PF_Err_NONE;
    for (FaultState &f : faults) {
        if (f.fired || !opMatches(f.fault.op, op)) continue;
        if (++f.seen == f.fault.nth) {
            f.fired = true;
            // When several faults fire on the same call, all are spent but only the error of the
            // first in list order is returned.
            if (err == PF_Err_NONE) err = f.fault.err;
        }
    }
    return err;
}

void Host::Impl::Log(const std::string &op, PF_Err result) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(CallRecord{op, result});
}

CallContext *Host::Impl::Context(PF_ProgPtr effect_ref) {
    std::lock_guard<std::mutex> lock(mu);
    auto *ctx = reinterpret_cast<CallContext *>(effect_ref);
    // The reference becomes a context only while it is registered in live_contexts, so a reference
    // kept past the end of its frame gives null.
    if (ctx == nullptr || live_contexts.count(ctx) == 0) return nullptr;
    return ctx;
}

A_long Host::Impl::VSprintf(A_char *dst, const A_char *fmt, va_list ap) {
    // The fault is checked before the arguments, so a fired fault decides the result; the call is
    // logged in every case.
    PF_Err err = Fire("sprintf");
    A_long written = 0;
    if (!err && (dst == nullptr || fmt == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        // The effect formats into message buffers of PF_MAX_EFFECT_MSG_LEN + 1 bytes: never write beyond them.
        const int n = std::vsnprintf(dst, PF_MAX_EFFECT_MSG_LEN + 1, fmt, ap);
        if (n < 0)
            err = PF_Err_BAD_CALLBACK_PARAM;
        else
            written = std::min<A_long>(n, PF_MAX_EFFECT_MSG_LEN);
    }
    Log("sprintf", err);
    // Returns 0 whenever a fault or bad argument stopped the formatting.
    return written;
}

A_char *Host::Impl::Strcpy(A_char *dst, const A_char *src) {
    PF_Err err = Fire("strcpy");
    if (!err && (dst == nullptr || src == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    A_char *result = nullptr;
    if (!err) result = std::strcpy(dst, src);
    Log("strcpy", err);
    return result;
}

// ---------------------------------------------------------------- basic suite

SPErr Host::Impl::AcquireSuite(const char *name, int32_t version, const void **suite) {
    // A null name becomes an empty string so the op can still be built, matched against faults and
    // logged.
    const std::string sname = name ? name : "";
    const std::string op = "AcquireSuite:" + sname;
    PF_Err err = Fire(op);
    // Cleared first so that a failed acquire leaves no earlier pointer behind.
    if (suite) *suite = nullptr;
    if (!err && (name == nullptr || suite == nullptr)) err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        const void *table = nullptr;
        // A name in missing_suites, an unknown name, or any version but the one paired with the
        // name all end as A_Err_MISSING_SUITE.
        if (missing_suites.count(sname) == 0) {
            if (sname == kPFHandleSuite && version == kPFHandleSuiteVersion1) table = &tables.handle;
            else if (sname == kPFWorldSuite && version == kPFWorldSuiteVersion2) table = &tables.world;
            else if (sname == kAEGPWorldSuite && version == kAEGPWorldSuiteVersion3) table = &tables.aegp;
            else if (sname == kPFANSISuite && version == kPFANSISuiteVersion1) table = &tables.ansi;
            else if (sname == kPFWorldTransformSuite && version == kPFWorldTransformSuiteVersion1)
                table = &tables.transform;
            else if (sname == kPFParamUtilsSuite && version == kPFParamUtilsSuiteVersion3) table = &tables.param_utils;
            else if (sname == kPFIterate8Suite && version == kPFIterate8SuiteVersion2) table = &tables.iterate8;
        }
        if (table == nullptr) {
            err = A_Err_MISSING_SUITE;
        } else {
            *suite = table;
            // Each successful acquire is recorded here for ReleaseSuite to take back.
            suites_held.insert(sname);
        }
    }
    Log(op, err);
    return err;
}

// The version is ignored on release; only the name is matched.
SPErr Host::Impl::ReleaseSuite(const char *name, int32_t) {
    const std::string sname = name ? name : "";
    const std::string op = "ReleaseSuite:" + sname;
    PF_Err err = Fire(op);
    if (!err) {
        std::lock_guard<std::mutex> lock(mu);
        // Erasing by iterator removes a single record of the name.
        auto it = suites_held.find(sname);
        if (it == suites_held.end())
            err = PF_Err_BAD_CALLBACK_PARAM;  // released more often than acquired
        else
            suites_held.erase(it);
    }
    Log(op, err);
    return err;
}

}  // namespace vbhost

// The stand-in host's ledger of what the effect holds, its call log, and the faults a test plants.
#include "host/host_impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vbhost {

// ---------------------------------------------------------------- ledger

bool Ledger::empty() const {
    // suite_names is not checked, since it is filled alongside the suites count.
    return suites == 0 && handles == 0 && locked_handles == 0 && worlds == 0 && layer_checkouts == 0 &&
           param_checkouts == 0 && damaged_worlds == 0 && traps.empty() && violations.empty();
}

// Builds space-separated name=count items and leaves out zero counts. Suite names and traps are
// listed comma-separated in parentheses, violations semicolon-separated. Example: two suites A and
// B plus one handle give "suites=2 (A, B) handles=1".
std::string Ledger::describe() const {
    std::ostringstream s;
    auto item = [&s](const char *name, int n) {
        if (n == 0) return;
        // A stream position above zero means something is already written, so a separator goes
        // first.
        if (s.tellp() > 0) s << ' ';
        s << name << '=' << n;
    };
    item("suites", suites);
    if (suites > 0) {
        s << " (";
        for (std::size_t i = 0; i < suite_names.size(); ++i) s << (i ? ", " : "") << suite_names[i];
        s << ')';
    }
    item("handles", handles);
    item("locked_handles", locked_handles);
    item("worlds", worlds);
    item("layer_checkouts", layer_checkouts);
    item("param_checkouts", param_checkouts);
    item("damaged_worlds", damaged_worlds);
    if (!traps.empty()) {
        if (s.tellp() > 0) s << ' ';
        s << "traps=" << traps.size() << " (";
        for (std::size_t i = 0; i < traps.size(); ++i) s << (i ? ", " : "") << traps[i];
        s << ')';
    }
    if (!violations.empty()) {
        if (s.tellp() > 0) s << ' ';
        s << "violations=" << violations.size() << " (";
        for (std::size_t i = 0; i < violations.size(); ++i) s << (i ? "; " : "") << violations[i];
        s << ')';
    }
    return s.tellp() > 0 ? s.str() : std::string("nothing held");
}

// ---------------------------------------------------------------- ledger, call log, faults

Ledger Host::ledger() const {
    // The snapshot is taken under the host's mutex, so its counts are consistent with each other.
    std::lock_guard<std::mutex> lock(impl_->mu);
    Ledger l;
    l.suites = int(impl_->suites_held.size());
    l.suite_names.assign(impl_->suites_held.begin(), impl_->suites_held.end());
    l.handles = int(impl_->handles.size());
    // A handle counts once however many locks it holds.
    for (const auto &h : impl_->handles) l.locked_handles += h.second->locks > 0 ? 1 : 0;
    // Only worlds whose owner is not the host are counted.
    for (const auto &w : impl_->worlds) l.worlds += w.second->owner != WorldOwner::kHost ? 1 : 0;
    l.layer_checkouts = impl_->layer_checkouts;
    l.param_checkouts = int(impl_->param_checkouts.size());
    l.damaged_worlds = impl_->damaged_worlds;
    l.traps = impl_->traps_hit;
    l.violations = impl_->violations;
    return l;
}

std::vector<CallRecord> Host::calls() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Returns a copy, so the caller can read it after the lock is released.
    return impl_->calls;
}

void Host::ClearCalls() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->calls.clear();
}

void Host::AddFault(const Fault &fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Each fault is added with its state zeroed and is kept alongside any faults already planted.
    impl_->faults.push_back(Impl::FaultState{fault, 0, false});
}

void Host::SetSuiteMissing(const std::string &suite_name, bool missing) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Kept in a set, so marking a suite missing twice has no extra effect.
    if (missing)
        impl_->missing_suites.insert(suite_name);
    else
        impl_->missing_suites.erase(suite_name);
}

void Host::ClearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
    // Clearing faults also makes every suite available again.
    impl_->missing_suites.clear();
}

}  // namespace vbhost

// The iterate suite's iterate_generic: the effect's function over every index, spread over the host's threads,
// with each iteration's random draws made reproducible when the host's options ask for it.
#include "host/host_impl.h"
#include "host/seed_mix.h"
#include "host/thread_pool.h"

#include <cstdlib>

namespace vbhost {

PF_Err Host::Impl::IterateGeneric(A_long iterations, void *refcon, PF_IterateGenericFunc fn) {
    PF_Err err = Fire("iterate_generic");
    if (!err && (fn == nullptr || (iterations < 0 && iterations != PF_Iterations_ONCE_PER_PROCESSOR)))
        err = PF_Err_BAD_CALLBACK_PARAM;
    if (!err) {
        const int threads = opts.threads < 1 ? 1 : (opts.threads > kMaxSpreadThreads ? kMaxSpreadThreads : opts.threads);
        const A_long count = iterations == PF_Iterations_ONCE_PER_PROCESSOR ? A_long(threads) : iterations;
        void (*const seed_thread)(unsigned) = opts.seed_thread_random;
        // Drawn on the calling thread, whose generator the caller seeded for the frame.
        const unsigned call_seed = seed_thread != nullptr ? unsigned(std::rand()) : 0u;
        err = SpreadIterations(threads, count, [&](int thread_index, A_long i) {
            if (seed_thread != nullptr) seed_thread(MixSeed(call_seed, i));
            // On the calling thread the effect's code runs inside this host call: not the host's work.
            if (thread_index == 0) NoteCallHook(false);
            const PF_Err result = fn(refcon, A_long(thread_index), i, count);
            if (thread_index == 0) NoteCallHook(true);
            return result;
        });
        // The calling thread ran some of the iterations, which ones depending on the spread: its generator is
        // seeded once more from the call's seed alone, so that what it draws next does not depend on them.
        if (seed_thread != nullptr) seed_thread(MixSeed(call_seed, -1));
    }
    Log("iterate_generic", err);
    return err;
}

}  // namespace vbhost

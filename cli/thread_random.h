// Seeding of the random generator the effect's dots come from, for each thread that renders frames.
#ifndef VELLUMBRA_CLI_THREAD_RANDOM_H
#define VELLUMBRA_CLI_THREAD_RANDOM_H

namespace vbcli {

// The seed of render thread `index` (0 for the thread that starts the render) of a render seeded with `seed`.
// Thread 0 keeps `seed` itself, so a one-thread render draws what it always drew; the others start elsewhere
// in the sequence, so that frames rendered in step on different threads do not show the same dots.
unsigned RenderThreadSeed(unsigned seed, int index);

// Seeds the C library's rand() as the calling thread sees it. Every thread of this program has a generator of
// its own (see thread_random.cpp), so this seeds no other thread's.
void SeedThreadRandom(unsigned seed);

}  // namespace vbcli

#endif

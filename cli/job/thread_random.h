// Seeding of the random generator the effect's dots come from, for each thread that renders frames.
#ifndef VELLUMBRA_CLI_THREAD_RANDOM_H
#define VELLUMBRA_CLI_THREAD_RANDOM_H

namespace vbcli {

// The seed a render without --seed uses, so that a render repeats unless asked otherwise.
constexpr unsigned kDefaultSeed = 1;

// The seed of frame `frame` of a render seeded with `seed`: a function of the two alone, so that a frame's dots
// are the same whichever thread renders it, in whichever order, in whichever slice of the sequence. Neighbouring
// frames and neighbouring seeds land far apart in the generator's seeds.
unsigned FrameSeed(unsigned seed, int frame);

// Seeds the C library's rand() as the calling thread sees it. Every thread of this program has a generator of
// its own (see thread_random.cpp), so this seeds no other thread's.
void SeedThreadRandom(unsigned seed);

}  // namespace vbcli

#endif

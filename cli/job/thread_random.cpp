// The C library's rand() and srand() for this program, with a generator per thread instead of one behind a lock.
//
// The effect draws its random dots from rand(). glibc keeps one generator for the whole process and locks it on
// every call, so two threads rendering random dots at once pass the lock back and forth, and a two-thread render
// spent a third more CPU per frame than a one-thread render. On Linux this program defines rand and srand itself
// and exports them (see cli/CMakeLists.txt), so that the module it loads binds to these: each thread gets glibc's
// own generator, drawn without a lock, and a single thread draws exactly the sequence glibc would, seed for seed.
// (The Windows C runtime keeps rand()'s state per thread already; elsewhere the seeding falls back to srand.)
#include "cli/job/thread_random.h"

#include "host/seed_mix.h"

#include <cstdint>
#include <cstdlib>

namespace {

// glibc's rand(): an additive generator over 31 words, answering the words r[i] = r[i-31] + r[i-3] modulo 2^32,
// each as r[i] >> 1. srand(s) fills the first words from Park and Miller's minimal standard generator started at s
// (0 counts as 1) and runs 310 steps before the first answer. glibc keeps the words in a ring of 31, which
// rand() steps through two pointers that wrap; here they are computed a block at a time in a straight array
// behind the 31 before it, so that a draw is one load and an increment.
struct AdditiveGenerator {
    static constexpr int kLag = 31;
    static constexpr int kBlock = 64;
    static constexpr int kEnd = kLag + kBlock;
    std::uint32_t words[kEnd];  // the 31 words before the block, then the block
    int next;                   // the block's next answer; kEnd when it is used up

    constexpr void Refill() {
        for (int i = 0; i < kLag; ++i) words[i] = words[kBlock + i];
        for (int i = kLag; i < kEnd; ++i) words[i] = words[i - kLag] + words[i - 3];
        next = kLag;
    }
};

constexpr AdditiveGenerator Seeded(unsigned seed) {
    // glibc's ring, state[0] to state[30], with the sum written first at state[3]: read from there, the ring is
    // the sequence's first 31 words.
    std::uint32_t state[AdditiveGenerator::kLag] = {};
    std::int32_t word = std::int32_t(seed == 0 ? 1u : seed);
    state[0] = std::uint32_t(word);
    for (int i = 1; i < AdditiveGenerator::kLag; ++i) {
        // 16807 * word modulo 2^31 - 1 by Schrage's method, which keeps every product within 32 bits.
        const std::int32_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        state[i] = std::uint32_t(word);
    }
    AdditiveGenerator g{};
    // The first 31 words where the block's 31 last ones go, so that Refill moves them to the front.
    for (int k = 0; k < AdditiveGenerator::kLag; ++k)
        g.words[AdditiveGenerator::kBlock + k] = state[(3 + k) % AdditiveGenerator::kLag];
    int discard = 310;
    for (; discard >= AdditiveGenerator::kBlock; discard -= AdditiveGenerator::kBlock) g.Refill();
    g.Refill();
    g.next = AdditiveGenerator::kLag + discard;
    return g;
}

// A thread that never seeds draws what glibc draws before any srand(): the sequence of seed 1. Computed at
// compile time, so the thread-local needs no initialisation check on each call.
constexpr AdditiveGenerator kUnseeded = Seeded(1);
thread_local AdditiveGenerator t_generator = kUnseeded;

}  // namespace

#if defined(__linux__)
namespace {
// The draw that starts a block, out of line and called last, so that a draw from the block is a handful of
// instructions with no registers to save.
[[gnu::noinline]] int refillAndDraw(AdditiveGenerator &g) {
    g.Refill();
    return int(g.words[g.next++] >> 1);
}
}  // namespace

extern "C" int rand(void) noexcept {
    AdditiveGenerator &g = t_generator;
    if (g.next == AdditiveGenerator::kEnd) return refillAndDraw(g);
    return int(g.words[g.next++] >> 1);
}
extern "C" void srand(unsigned seed) noexcept { t_generator = Seeded(seed); }
#endif

namespace vbcli {

unsigned FrameSeed(unsigned seed, int frame) { return vbhost::MixSeed(seed, frame); }

void SeedThreadRandom(unsigned seed) { std::srand(seed); }

}  // namespace vbcli

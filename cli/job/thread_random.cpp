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
constexpr int kLag = 31;

// r[i] = r[i - 31] + r[i - 3] for i from `from` up to `to`, three at a time: r[i - 3] stays in one of three
// registers, where a word stored and read back three steps later would wait for its store on every step.
// to - from is a whole number of threes.
constexpr void additiveSteps(std::uint32_t *r, int from, int to) {
    std::uint32_t a = r[from - 3], b = r[from - 2], c = r[from - 1];
    for (int i = from; i < to; i += 3) {
        r[i] = a += r[i - kLag];
        r[i + 1] = b += r[i + 1 - kLag];
        r[i + 2] = c += r[i + 2 - kLag];
    }
}

struct AdditiveGenerator {
    static constexpr int kBlock = 96;  // a whole number of threes, for additiveSteps
    static constexpr int kEnd = kLag + kBlock;
    static_assert(kBlock % 3 == 0, "the block is computed three words at a time");
    std::uint32_t words[kEnd];  // the 31 words before the block, then the block
    int next;                   // the block's next answer; kEnd when it is used up

    // The next block after the 31 words at its end.
    constexpr void Refill() {
        for (int i = 0; i < kLag; ++i) words[i] = words[kBlock + i];
        additiveSteps(words, kLag, kEnd);
        next = kLag;
    }
};

constexpr std::int64_t kParkMillerModulus = 2147483647;  // 2^31 - 1
constexpr int kDiscarded = 310;                           // steps srand runs before the first answer

// x modulo 2^31 - 1 for x from 0 below 2^63, without a division: 2^31 is 1 modulo 2^31 - 1, so the bits above
// the 31st fold onto the ones below.
constexpr std::int64_t ModParkMiller(std::int64_t x) {
    x = (x & kParkMillerModulus) + (x >> 31);
    x = (x & kParkMillerModulus) + (x >> 31);
    return x >= kParkMillerModulus ? x - kParkMillerModulus : x;
}

// 16807^i modulo 2^31 - 1: the Park and Miller generator's i-th word is its start times this.
struct ParkMillerPowers {
    std::int64_t of[kLag];
};
constexpr ParkMillerPowers MakeParkMillerPowers() {
    ParkMillerPowers p{};
    p.of[0] = 1;
    for (int i = 1; i < kLag; ++i) p.of[i] = p.of[i - 1] * 16807 % kParkMillerModulus;
    return p;
}
constexpr ParkMillerPowers kParkMillerPowers = MakeParkMillerPowers();

// glibc's srand(seed) on g: Park and Miller's words each as the start times a power of 16807 (glibc's Schrage
// steps give the least residue of the product, a start that is negative as a 32-bit word included), then the
// discarded steps as Refill computes its block. Only the 31 words before the block are written: the first rand()
// computes the block from them.
constexpr void Seed(AdditiveGenerator &g, unsigned seed) {
    // glibc's ring, state[0] to state[30]: state[0] is the start as it is, each later word 16807 times the one
    // before modulo 2^31 - 1.
    std::uint32_t state[kLag] = {};
    const std::int32_t word = std::int32_t(seed == 0 ? 1u : seed);
    state[0] = std::uint32_t(word);
    const std::int64_t start = word < 0 ? std::int64_t(word) + 2 * kParkMillerModulus : std::int64_t(word);
    for (int i = 1; i < kLag; ++i) state[i] = std::uint32_t(ModParkMiller(start * kParkMillerPowers.of[i]));
    // The sum is written first at state[3]: read from there, the ring is the sequence's first 31 words, r[0] to
    // r[30]. Steps past the discarded ones (to a whole number of threes) land in room left for them.
    constexpr int kWords = kLag + kDiscarded + 2;
    std::uint32_t r[kWords] = {};
    for (int k = 0; k < kLag; ++k) r[k] = state[(3 + k) % kLag];
    static_assert((kWords - kLag) % 3 == 0, "the discarded steps are computed three words at a time");
    additiveSteps(r, kLag, kWords);
    // r[310] to r[340] where the block's 31 last words go, so that the first draw's Refill moves them to the front
    // and computes r[341], the first answer, onwards.
    for (int j = 0; j < kLag; ++j) g.words[AdditiveGenerator::kBlock + j] = r[kDiscarded + j];
    g.next = AdditiveGenerator::kEnd;
}

constexpr AdditiveGenerator Seeded(unsigned seed) {
    AdditiveGenerator g{};
    Seed(g, seed);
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
extern "C" void srand(unsigned seed) noexcept { Seed(t_generator, seed); }
#endif

namespace vbcli {

unsigned FrameSeed(unsigned seed, int frame) { return vbhost::MixSeed(seed, frame); }

void SeedThreadRandom(unsigned seed) { std::srand(seed); }

}  // namespace vbcli

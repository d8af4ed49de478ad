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

// glibc's rand(): an additive generator over 31 words, r[i] = r[i-31] + r[i-3] modulo 2^32, answering r[i] >> 1.
// srand(s) fills the words from Park and Miller's minimal standard generator started at s (0 counts as 1) and
// runs 310 steps before the first answer.
struct AdditiveGenerator {
    std::uint32_t words[31];
    int front;  // the word that receives the sum, three ahead of `rear`
    int rear;

    constexpr int Next() {
        const std::uint32_t value = words[front] += words[rear];
        front = front == 30 ? 0 : front + 1;
        rear = rear == 30 ? 0 : rear + 1;
        return int(value >> 1);
    }
};

constexpr AdditiveGenerator Seeded(unsigned seed) {
    AdditiveGenerator g{};
    std::int32_t word = std::int32_t(seed == 0 ? 1u : seed);
    g.words[0] = std::uint32_t(word);
    for (int i = 1; i < 31; ++i) {
        // 16807 * word modulo 2^31 - 1 by Schrage's method, which keeps every product within 32 bits.
        const std::int32_t hi = word / 127773, lo = word % 127773;
        word = 16807 * lo - 2836 * hi;
        if (word < 0) word += 2147483647;
        g.words[i] = std::uint32_t(word);
    }
    g.front = 3;
    g.rear = 0;
    for (int i = 0; i < 310; ++i) g.Next();
    return g;
}

// A thread that never seeds draws what glibc draws before any srand(): the sequence of seed 1. Computed at
// compile time, so the thread-local needs no initialisation check on each call.
constexpr AdditiveGenerator kUnseeded = Seeded(1);
thread_local AdditiveGenerator t_generator = kUnseeded;

}  // namespace

#if defined(__linux__)
extern "C" int rand(void) noexcept { return t_generator.Next(); }
extern "C" void srand(unsigned seed) noexcept { t_generator = Seeded(seed); }
#endif

namespace vbcli {

unsigned FrameSeed(unsigned seed, int frame) { return vbhost::MixSeed(seed, frame); }

void SeedThreadRandom(unsigned seed) { std::srand(seed); }

}  // namespace vbcli

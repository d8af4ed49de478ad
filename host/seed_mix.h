// One seed from a pair of numbers, for the random sources the stand-in host and its program make reproducible.
#pragma once

#include <cstdint>

namespace vbhost {

// SplitMix64's finaliser over the pair: every bit of both reaches every bit of the result, so neighbouring
// pairs (frames of a sequence, rows of a frame) land far apart.
inline unsigned MixSeed(unsigned seed, std::int32_t index) {
    std::uint64_t z = (std::uint64_t(seed) << 32 | std::uint32_t(index)) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return unsigned(z ^ (z >> 32));
}

}  // namespace vbhost

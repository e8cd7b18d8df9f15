// The laboratory's one generator: splitmix64, so that a seed gives the same
// draws on every machine and library (std::rand and the standard
// distributions do not promise that).
#pragma once

#include <cstdint>

namespace zavik::lab {

class random_stream {
   public:
    random_stream(std::uint64_t seed, std::uint64_t stream)
        : state_(seed * 0x9E3779B97F4A7C15ull ^ (stream + 1) * 0xD1B54A32D192ED03ull) {}

    std::uint64_t next() {
        skip();
        std::uint64_t z = state_;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // In [0, 1), 53 bits.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // Whether a draw of unit() falls below share: one draw whatever the
    // share, only not worked out where no draw could change the answer.
    bool below(double share) {
        if (share <= 0 || share >= 1) {
            skip();
            return share >= 1;
        }
        return unit() < share;
    }
    // In [low, high], both included.  One draw even when the range is a
    // single value, so that the draws after it do not depend on the range.
    std::uint64_t between(std::uint64_t low, std::uint64_t high) {
        if (high <= low) {
            skip();
            return low;
        }
        return low + next() % (high - low + 1);
    }

   private:
    // A draw passed over: the state moves on as next() moves it.
    void skip() { state_ += 0x9E3779B97F4A7C15ull; }

    std::uint64_t state_;
};

}  // namespace zavik::lab

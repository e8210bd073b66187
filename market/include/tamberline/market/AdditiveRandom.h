// AdditiveRandom is the market's own random-number generator: an additive lagged
// Fibonacci generator over 31 words, r[i] = r[i-3] + r[i-31] (mod 2^32), whose draws
// are r[i] >> 1, in 0 to 2147483647. Its words are seeded from the seed by the
// multiplicative congruential generator x' = 16807 x mod (2^31 - 1) and its first 310
// draws are discarded. Seeded with s it yields exactly the sequence the C library's
// rand() yields after srand(s) on GNU systems (seed 0 counts as 1, as there), so a
// module that draws from it answers as a module drawing from rand() did, but no call
// to srand, srandom or rand anywhere else in the process can move it.
//
// Its whole position is 31 words and an index; toJson/fromJson carry it, so a module
// can continue its sequence in another instance. A value type; not thread-safe.
#pragma once

#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

class TAMBERLINE_API AdditiveRandom {
  public:
    // The number of words the generator keeps.
    static constexpr std::size_t kWords = 31;
    // The distance between the two words each draw adds.
    static constexpr std::size_t kSeparation = 3;
    // The largest draw, RAND_MAX of the GNU C library.
    static constexpr int32_t kMax = 2147483647;

    // Seeded with 1, the sequence of an unseeded rand().
    AdditiveRandom() { seed(1); }
    // Seeded with seedValue, the sequence of rand() after srand(seedValue).
    explicit AdditiveRandom(uint32_t seedValue) { seed(seedValue); }

    // Starts the sequence of seedValue over.
    void seed(uint32_t seedValue);
    // The next draw, 0 to kMax.
    int32_t next();

    // {"words": [31 unsigned 32-bit integers], "next": index 0 to 30}; throws only
    // std::bad_alloc.
    nlohmann::json toJson() const;
    // A generator at the position toJson described. Throws std::invalid_argument for
    // anything else (not an object, a word count other than 31, a word outside the
    // unsigned 32-bit range or not an integer, an index out of range).
    static AdditiveRandom fromJson(const nlohmann::json& position);

    // True when both are at the same position: their draws from now on are equal.
    bool operator==(const AdditiveRandom& other) const {
        return words == other.words && front == other.front;
    }
    // The opposite of operator==.
    bool operator!=(const AdditiveRandom& other) const { return !(*this == other); }

  private:
    std::array<uint32_t, kWords> words{};
    // The word the next draw writes; the other word it adds lies kWords - kSeparation
    // places further on (the index kSeparation places back).
    std::size_t front = kSeparation;
};

}  // namespace tamberline

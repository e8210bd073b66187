#include "tamberline/market/AdditiveRandom.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using tamberline::AdditiveRandom;

// The C library's generator is the reference: the market's must give its sequence
// draw for draw, for the default seed, zero (which counts as one) and seeds on both
// sides of 2^31.
TEST(AdditiveRandom, YieldsTheCLibrarySequenceOfEverySeed) {
    for (const uint32_t seed :
         {1u, 0u, 2u, 42u, 4242u, 12345u, 2147483647u, 2147483648u, 3000000000u, 4294967295u}) {
        std::srand(seed);
        AdditiveRandom generator(seed);
        for (int draw = 0; draw < 2000; ++draw) {
            const int expected = std::rand();
            ASSERT_EQ(generator.next(), expected) << "seed " << seed << ", draw " << draw;
        }
    }
    std::srand(1);
    AdditiveRandom unseeded;
    EXPECT_EQ(unseeded.next(), std::rand()) << "a default generator is an unseeded rand()";
}

TEST(AdditiveRandom, PositionCarriesToAnotherGenerator) {
    AdditiveRandom original(99);
    for (int draw = 0; draw < 45; ++draw) {
        original.next();
    }
    const json position = original.toJson();
    AdditiveRandom restored = AdditiveRandom::fromJson(json::parse(position.dump()));
    EXPECT_EQ(restored, original);
    for (int draw = 0; draw < 100; ++draw) {
        ASSERT_EQ(restored.next(), original.next()) << draw;
    }
}

TEST(AdditiveRandom, MalformedPositionsAreRefused) {
    const json good = AdditiveRandom(5).toJson();
    const auto with = [&](const char* key, json value) {
        json position = good;
        position[key] = std::move(value);
        return position;
    };
    json shortWords = good;
    shortWords["words"].erase(0);
    json negativeWord = good;
    negativeWord["words"][3] = -1;
    json wideWord = good;
    wideWord["words"][30] = 4294967296u;
    json fractionalWord = good;
    fractionalWord["words"][0] = 1.5;
    const struct {
        const char* label;
        json position;
    } cases[] = {
        {"not an object", json::array()},
        {"no index", json{{"words", good["words"]}}},
        {"30 words", shortWords},
        {"negative word", negativeWord},
        {"word beyond 32 bits", wideWord},
        {"fractional word", fractionalWord},
        {"index 31", with("next", 31)},
        {"negative index", with("next", -1)},
        {"index as text", with("next", "3")},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(AdditiveRandom::fromJson(c.position), std::invalid_argument) << c.label;
    }
}

}  // namespace

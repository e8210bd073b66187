#include "tamberline/market/AdditiveRandom.h"

#include <stdexcept>

namespace tamberline {

namespace {

constexpr int kDiscardedDraws = 310;

std::invalid_argument badPosition(const std::string& why) {
    return std::invalid_argument("Random generator position: " + why);
}

}  // namespace

// Schrage's method computes 16807 * x mod (2^31 - 1) without a wider product. The words
// start from the seed read as a signed 32-bit number, which is how a seed above
// 2^31 - 1 enters; such a seed can take a step out of 32 bits, and the step is then
// wrapped to 32 bits as the C library's own seeding does.
void AdditiveRandom::seed(uint32_t seedValue) {
    int32_t word = static_cast<int32_t>(seedValue == 0 ? 1u : seedValue);
    words[0] = static_cast<uint32_t>(word);
    for (std::size_t i = 1; i < kWords; ++i) {
        const int64_t high = word / 127773;
        const int64_t low = word % 127773;
        word = static_cast<int32_t>(static_cast<uint32_t>(16807 * low - 2836 * high));
        if (word < 0) {
            word += 2147483647;
        }
        words[i] = static_cast<uint32_t>(word);
    }
    front = kSeparation;
    for (int i = 0; i < kDiscardedDraws; ++i) {
        next();
    }
}

int32_t AdditiveRandom::next() {
    const std::size_t rear = (front + kWords - kSeparation) % kWords;
    words[front] += words[rear];
    const uint32_t value = words[front];
    front = (front + 1) % kWords;
    return static_cast<int32_t>(value >> 1);
}

nlohmann::json AdditiveRandom::toJson() const {
    return nlohmann::json{{"words", words}, {"next", front}};
}

AdditiveRandom AdditiveRandom::fromJson(const nlohmann::json& position) {
    if (!position.is_object() || !position.contains("words") || !position.contains("next")) {
        throw badPosition("an object with \"words\" and \"next\" is required");
    }
    const nlohmann::json& words = position["words"];
    if (!words.is_array() || words.size() != kWords) {
        throw badPosition("\"words\" must hold " + std::to_string(kWords) + " integers");
    }
    AdditiveRandom restored;
    for (std::size_t i = 0; i < kWords; ++i) {
        if (!words[i].is_number_unsigned() || words[i].get<uint64_t>() > UINT32_MAX) {
            throw badPosition("word " + std::to_string(i) + " is not an unsigned 32-bit integer");
        }
        restored.words[i] = words[i].get<uint32_t>();
    }
    const nlohmann::json& front = position["next"];
    if (!front.is_number_unsigned() || front.get<uint64_t>() >= kWords) {
        throw badPosition("\"next\" must be an index from 0 to " + std::to_string(kWords - 1));
    }
    restored.front = front.get<std::size_t>();
    return restored;
}

}  // namespace tamberline

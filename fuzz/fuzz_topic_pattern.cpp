// Differential target: the topic matcher against the standard library's
// ECMAScript regular expression of the pattern's translation. Both must accept
// or reject the same patterns (same exception type, code and text) and agree on
// every topic. Inputs stay short because the library's matcher recurses, and
// patterns hold at most four operators (`*`, `?`) because it also backtracks:
// its time grows as the topic length to the power of the number of stars.
//
// Input layout: byte 0 chooses the pattern length (0 to 16), the next bytes are
// the pattern and the rest, up to 32 bytes, is the topic. The topic's prefixes
// and the pattern itself are matched as well.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <typeinfo>

#include "FuzzSupport.h"
#include "tamberline/TopicPattern.h"

namespace {

using tamberline::TopicPattern;
using tamberline::fuzz::finding;
using tamberline::fuzz::require;

constexpr size_t kMaxPattern = 16;
constexpr size_t kMaxTopic = 32;
constexpr size_t kMaxOperators = 4;

std::string shown(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            static const char* digits = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The translation written out independently: twelve characters get one
// backslash, each star becomes ".*", everything else is copied.
std::string referenceTranslation(const std::string& pattern) {
    static const std::string specials = ".^$+()[]{}|\\";
    std::string out;
    for (char c : pattern) {
        if (c == '*') {
            out += ".*";
            continue;
        }
        if (specials.find(c) != std::string::npos) {
            out += '\\';
        }
        out += c;
    }
    return out;
}

size_t operatorCount(const std::string& pattern) {
    return static_cast<size_t>(
        std::count_if(pattern.begin(), pattern.end(), [](char c) { return c == '*' || c == '?'; }));
}

struct Rejection {
    bool rejected = false;
    const std::type_info* type = nullptr;
    std::regex_constants::error_type code{};
    std::string text;
};

template <typename Build>
Rejection rejectionOf(const std::string& side, const std::string& pattern, Build build) {
    Rejection outcome;
    try {
        build();
    } catch (const std::exception& e) {
        outcome.rejected = true;
        outcome.type = &typeid(e);
        outcome.text = e.what();
        if (const auto* regexError = dynamic_cast<const std::regex_error*>(&e)) {
            outcome.code = regexError->code();
        }
    } catch (...) {
        finding(side + " threw outside the standard hierarchy for " + shown(pattern));
    }
    return outcome;
}

void compareRejections(const std::string& pattern, const Rejection& want, const Rejection& got) {
    const auto label = [&] { return "pattern " + shown(pattern); };
    require(got.rejected == want.rejected, [&] {
        return label() + (want.rejected ? ": accepted, the library rejects it (" + want.text + ")"
                                        : ": rejected, the library accepts it (" + got.text + ")");
    });
    if (!want.rejected) {
        return;
    }
    require(*got.type == *want.type, [&] {
        return label() + ": exception type " + got.type->name() + ", the library throws " +
               want.type->name();
    });
    require(got.code == want.code,
            [&] { return label() + ": regex error code differs from the library's"; });
    require(got.text == want.text, [&] {
        return label() + ": text '" + got.text + "', the library's '" + want.text + "'";
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t patternLength = std::min<size_t>(data[0] % (kMaxPattern + 1), size - 1);
    const std::string pattern(reinterpret_cast<const char*>(data) + 1, patternLength);
    if (operatorCount(pattern) > kMaxOperators) {
        return 0;
    }
    const size_t topicStart = 1 + patternLength;
    const std::string topic(reinterpret_cast<const char*>(data) + topicStart,
                            std::min(size - topicStart, kMaxTopic));

    const std::string translated = TopicPattern::translate(pattern);
    require(translated == referenceTranslation(pattern),
            [&] { return "translation of " + shown(pattern) + " is " + shown(translated); });

    std::regex reference;
    const Rejection want = rejectionOf(
        "std::regex", pattern, [&] { reference = std::regex(translated, std::regex::ECMAScript); });
    std::optional<TopicPattern> compiled;
    const Rejection got = rejectionOf("TopicPattern", pattern, [&] { compiled.emplace(pattern); });
    compareRejections(pattern, want, got);
    if (want.rejected) {
        return 0;
    }
    require(compiled->expression() == translated,
            [&] { return "expression() of " + shown(pattern) + " differs from translate()"; });

    const auto agree = [&](const std::string& candidate) {
        const bool expected = std::regex_match(candidate, reference);
        require(compiled->matches(candidate) == expected, [&] {
            return "pattern " + shown(pattern) + " vs topic " + shown(candidate) +
                   ": matcher says " + (expected ? "no" : "yes") + ", the library says " +
                   (expected ? "yes" : "no");
        });
    };
    for (size_t length = 0; length <= topic.size(); ++length) {
        agree(topic.substr(0, length));
    }
    agree(pattern);
    return 0;
}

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
//
// Long mode, when byte 0 has its high bit set: patterns of up to 64 KiB and
// topics of up to 64 KiB, built by repeating pieces of the input, against a plain
// step-by-step simulation of the pattern (topic length times pattern length,
// so it runs only while that product stays small; beyond it the matcher still
// runs, for crashes and time). Bytes 1-2 give the length of the pattern's piece,
// byte 3 how often it repeats (2 to the power of byte 3 modulo 9: 1 to 256),
// byte 4 how often the topic's piece, the rest of the input, repeats (2 to the
// power of byte 4 modulo 17: 1 to 65536); sizes spread evenly over their orders
// of magnitude, so most runs stay cheap. Topics: the topic's piece
// repeated, the pattern written out with that repeated text for each star (which
// must match when that text holds no line end), and the latter less its last
// character.
#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <typeinfo>
#include <vector>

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
    // The library's refusal of the translation is the bus's TopicPatternError, a
    // std::regex_error that names the pattern.
    require(*got.type == typeid(tamberline::TopicPatternError), [&] {
        return label() + ": exception type " + got.type->name() + ", not TopicPatternError";
    });
    require(got.code == std::regex_constants::error_badrepeat,
            [&] { return label() + ": regex error code is not error_badrepeat"; });
}

// ------------------------------------------------------------------ long mode

constexpr size_t kLongHeader = 5;
constexpr size_t kMaxLongPattern = size_t{1} << 16;
constexpr size_t kMaxLongTopic = size_t{1} << 16;
// Largest topic length times pattern length the reference simulation is run for.
constexpr size_t kReferenceBudget = size_t{1} << 16;
// Patterns with `?` cost the matcher topic length times pattern length over 64:
// beyond this product the input is skipped, to keep each run short.
constexpr size_t kOptionalBudget = size_t{1} << 22;

std::string repeated(const std::string& piece, size_t times, size_t limit) {
    std::string out;
    for (size_t i = 0; i < times && out.size() + piece.size() <= limit && !piece.empty(); ++i) {
        out += piece;
    }
    return out;
}

// The pattern read the simplest way: one step per character, a `?` making the
// character before it optional (none after a star), a star a run of anything
// but "\n" and "\r". All positions are simulated at once.
bool referenceMatch(const std::string& pattern, const std::string& topic) {
    enum Kind { kChar, kOptional, kRun };
    std::vector<std::pair<Kind, char>> steps;
    for (char c : pattern) {
        if (c == '*') {
            steps.push_back({kRun, 0});
        } else if (c == '?') {
            if (steps.back().first == kChar) {
                steps.back().first = kOptional;
            }
        } else {
            steps.push_back({kChar, c});
        }
    }
    std::vector<char> at(steps.size() + 1, 0);
    const auto close = [&] {
        for (size_t j = 0; j < steps.size(); ++j) {
            if (at[j] && steps[j].first != kChar) {
                at[j + 1] = 1;
            }
        }
    };
    at[0] = 1;
    close();
    std::vector<char> next(steps.size() + 1, 0);
    for (char c : topic) {
        std::fill(next.begin(), next.end(), 0);
        for (size_t j = 0; j < steps.size(); ++j) {
            if (!at[j]) {
                continue;
            }
            if (steps[j].first == kRun) {
                next[j] = next[j] || (c != '\n' && c != '\r');
            } else if (steps[j].second == c) {
                next[j + 1] = 1;
            }
        }
        at.swap(next);
        close();
    }
    return at[steps.size()] != 0;
}

void checkLong(const uint8_t* data, size_t size) {
    if (size < kLongHeader) {
        return;
    }
    const size_t pieceLength =
        std::min<size_t>(data[1] | (size_t{data[2]} << 8), size - kLongHeader);
    const std::string patternPiece(reinterpret_cast<const char*>(data) + kLongHeader, pieceLength);
    const std::string topicPiece(reinterpret_cast<const char*>(data) + kLongHeader + pieceLength,
                                 size - kLongHeader - pieceLength);
    const std::string pattern = repeated(patternPiece, size_t{1} << (data[3] % 9), kMaxLongPattern);
    const std::string run = repeated(topicPiece, size_t{1} << (data[4] % 17), kMaxLongTopic);

    require(TopicPattern::translate(pattern) == referenceTranslation(pattern), [&] {
        return "translation of a long pattern of " + std::to_string(pattern.size()) + " bytes";
    });
    if (!pattern.empty() && pattern.front() == '?') {
        bool refused = false;
        try {
            TopicPattern compiled(pattern);
        } catch (const std::regex_error&) {
            refused = true;
        }
        require(refused, "a long pattern beginning with '?' was accepted");
        return;
    }
    const TopicPattern compiled(pattern);

    // The pattern written out, every optional character kept: when each star's
    // text holds no line end, this topic matches by construction.
    std::string along;
    bool complete = true;
    for (char c : pattern) {
        if (along.size() + run.size() > kMaxLongTopic) {
            complete = false;
            break;
        }
        if (c == '*') {
            along += run;
        } else if (c != '?') {
            along += c;
        }
    }
    const bool mustMatch = complete && run.find_first_of("\n\r") == std::string::npos;
    std::vector<std::string> topics = {run, along};
    if (!along.empty()) {
        topics.push_back(along.substr(0, along.size() - 1));
    }
    const bool hasOptional = pattern.find('?') != std::string::npos;
    for (const std::string& topic : topics) {
        const size_t product = (topic.size() + 1) * (pattern.size() + 1);
        if (hasOptional && product > kOptionalBudget) {
            continue;
        }
        const bool matched = compiled.matches(topic);
        require(matched || !mustMatch || &topic != &topics[1], [&] {
            return "long pattern " + shown(pattern.substr(0, 64)) + " (" +
                   std::to_string(pattern.size()) + " bytes) refuses the topic it spells out";
        });
        if (product <= kReferenceBudget) {
            require(matched == referenceMatch(pattern, topic), [&] {
                return "long pattern " + shown(pattern.substr(0, 64)) + " (" +
                       std::to_string(pattern.size()) + " bytes) vs topic " +
                       shown(topic.substr(0, 64)) + " (" + std::to_string(topic.size()) +
                       " bytes): matcher says " + (matched ? "yes" : "no");
            });
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    if ((data[0] & 0x80) != 0) {
        checkLong(data, size);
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

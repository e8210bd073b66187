// Compiles a subscription pattern into a short program of steps (a literal
// character, an optional character, or a run of any characters but line ends)
// and matches topics by simulating all positions at once. This mirrors what the
// ECMAScript regular expression produced by translate() accepts, without the
// recursion and backtracking of a general regex engine.
#include "tamberline/TopicPattern.h"

#include <algorithm>
// GCC's sanitizer builds flag uninitialised reads inside the library's regex
// compiler (a false alarm in its own code); the probe below only needs it to throw.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace tamberline {
namespace {

bool isEscapedInTranslation(char c) {
    switch (c) {
        case '.':
        case '^':
        case '$':
        case '+':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
        case '|':
        case '\\':
            return true;
        default:
            return false;
    }
}

// ECMAScript's `.` matches every character except the line terminators.
bool isLineTerminator(char c) {
    return c == '\n' || c == '\r';
}

// The translation is rejected by the regex library only when a `?` has nothing to
// repeat, which after escaping happens only at the very start. Let the library
// itself raise its error so that its exact type and text reach the caller.
[[noreturn]] void throwNothingToRepeat() {
    std::regex probe("?", std::regex::ECMAScript);
    (void)probe;
    throw std::regex_error(std::regex_constants::error_badrepeat);
}

// Working memory of one match: on the stack for the short patterns topics are
// normally matched against, on the heap beyond that. Routing calls the matcher
// for every route of every publish, so the common case must not allocate. The
// size depends on the pattern alone, never on the topic.
class StateMemory {
  public:
    explicit StateMemory(size_t count) {
        if (count > kInline) {
            heap_.resize(count);
            data_ = heap_.data();
        }
    }
    StateMemory(const StateMemory&) = delete;
    StateMemory& operator=(const StateMemory&) = delete;

    size_t* data() { return data_; }

  private:
    static constexpr size_t kInline = 96;
    size_t inline_[kInline];
    std::vector<size_t> heap_;
    size_t* data_ = inline_;
};

}  // namespace

std::string TopicPattern::translate(const std::string& subscriptionPattern) {
    std::string out;
    out.reserve(subscriptionPattern.size() + subscriptionPattern.size() / 4);
    for (char c : subscriptionPattern) {
        if (c == '*') {
            out += ".*";
        } else {
            if (isEscapedInTranslation(c)) {
                out += '\\';
            }
            out += c;
        }
    }
    return out;
}

TopicPattern::TopicPattern(const std::string& subscriptionPattern)
    : expression_(translate(subscriptionPattern)) {
    if (!subscriptionPattern.empty() && subscriptionPattern.front() == '?') {
        throwNothingToRepeat();
    }
    steps_.reserve(subscriptionPattern.size());
    bool hasOperators = false;
    for (char c : subscriptionPattern) {
        if (c == '*') {
            steps_.push_back({Op::AnyRun, '\0'});
            hasOperators = true;
        } else if (c == '?') {
            // Stacked quantifiers ("a??", ".*?") still accept the same topics as one.
            if (steps_.back().op == Op::Literal) {
                steps_.back().op = Op::Optional;
            }
            hasOperators = true;
        } else {
            steps_.push_back({Op::Literal, c});
        }
    }
    exact_ = !hasOperators;
    if (exact_) {
        literal_ = subscriptionPattern;
        steps_.clear();
        steps_.shrink_to_fit();
        return;
    }
    literal_.reserve(steps_.size());
    for (const Step& step : steps_) {
        literal_ += step.ch;
    }
    while (headLength_ < steps_.size() && steps_[headLength_].op == Op::Literal) {
        ++headLength_;
    }
    while (tailLength_ < steps_.size() - headLength_ &&
           steps_[steps_.size() - 1 - tailLength_].op == Op::Literal) {
        ++tailLength_;
    }
    unsigned char word[sizeof headWord_] = {};
    unsigned char mask[sizeof headMask_] = {};
    for (size_t i = 0; i < std::min(headLength_, sizeof word); ++i) {
        word[i] = static_cast<unsigned char>(literal_[i]);
        mask[i] = 0xFF;
    }
    std::memcpy(&headWord_, word, sizeof word);
    std::memcpy(&headMask_, mask, sizeof mask);
    middleIsRuns_ = std::all_of(steps_.begin() + static_cast<std::ptrdiff_t>(headLength_),
                                steps_.end() - static_cast<std::ptrdiff_t>(tailLength_),
                                [](const Step& step) { return step.op == Op::AnyRun; });
}

// Every accepting path reads the literal head and tail steps from the topic's
// two ends, one character each, so those are compared directly and only the
// middle of the topic is left to the middle steps.
// The caller has checked that the topic is long enough for head and tail, and
// has compared the head's first word whenever the topic fills one.
bool TopicPattern::matchesGeneral(std::string_view topic) const {
    using Traits = std::char_traits<char>;
    const size_t middleSteps = steps_.size() - tailLength_;
    const size_t tailStart = topic.size() - tailLength_;
    const size_t checked =
        topic.size() >= sizeof headWord_ ? std::min(headLength_, sizeof headWord_) : 0;
    if (Traits::compare(topic.data() + checked, literal_.data() + checked, headLength_ - checked) !=
            0 ||
        Traits::compare(topic.data() + tailStart, literal_.data() + middleSteps, tailLength_) !=
            0) {
        return false;
    }
    const std::string_view middle(topic.data() + headLength_, tailStart - headLength_);
    if (middleIsRuns_) {
        // Runs side by side accept exactly the texts without a line end.
        return std::none_of(middle.begin(), middle.end(), isLineTerminator);
    }
    return simulate(middle, headLength_, middleSteps);
}

// Thompson-style simulation of steps [first, last): `current` lists every step
// index the match may be at after the characters read so far, and `last` is the
// accepting state. A step that can match nothing (optional character, run) lets
// the state move past it without reading; `seen` stamps keep each state once
// per position, bounding the work per character by the number of steps.
bool TopicPattern::simulate(std::string_view topic, size_t first, size_t last) const {
    const size_t states = last - first + 1;
    StateMemory memory(3 * states);
    size_t* seen = memory.data();
    size_t* current = seen + states;
    size_t* next = current + states;
    std::fill_n(seen, states, size_t{0});
    size_t currentCount = 0;
    size_t nextCount = 0;
    size_t stamp = 1;

    auto add = [&](size_t* set, size_t& count, size_t state) {
        while (seen[state - first] != stamp) {
            seen[state - first] = stamp;
            set[count++] = state;
            if (state == last || steps_[state].op == Op::Literal) {
                return;
            }
            ++state;
        }
    };

    add(current, currentCount, first);
    for (char c : topic) {
        ++stamp;
        nextCount = 0;
        for (size_t i = 0; i < currentCount; ++i) {
            const size_t state = current[i];
            if (state == last) {
                continue;
            }
            const Step& step = steps_[state];
            if (step.op == Op::AnyRun) {
                if (!isLineTerminator(c)) {
                    add(next, nextCount, state);
                }
            } else if (step.ch == c) {
                add(next, nextCount, state + 1);
            }
        }
        if (nextCount == 0) {
            return false;
        }
        std::swap(current, next);
        currentCount = nextCount;
    }
    return seen[last - first] == stamp;
}

}  // namespace tamberline

// Compiles a subscription pattern into a short program of steps (a literal
// character, an optional character, or a run of any characters but line ends)
// and matches topics by simulating all positions at once. This mirrors what the
// ECMAScript regular expression produced by translate() accepts, without the
// recursion and backtracking of a general regex engine.
#include "tamberline/TopicPattern.h"

#include <regex>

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
    }
}

bool TopicPattern::matches(std::string_view topic) const {
    if (exact_) {
        return topic == literal_;
    }
    return matchesGeneral(topic);
}

// Thompson-style simulation: `current` lists every step index the match may be
// at after the characters read so far. A step that can match nothing (optional
// character, run) lets the state move past it without reading; `seen` stamps
// keep each state once per position, bounding the work per character by the
// number of steps.
bool TopicPattern::matchesGeneral(std::string_view topic) const {
    const size_t accept = steps_.size();
    std::vector<size_t> seen(accept + 1, 0);
    std::vector<size_t> current;
    std::vector<size_t> next;
    current.reserve(8);
    next.reserve(8);
    size_t stamp = 1;

    auto add = [&](std::vector<size_t>& set, size_t state) {
        while (seen[state] != stamp) {
            seen[state] = stamp;
            set.push_back(state);
            if (state == accept || steps_[state].op == Op::Literal) {
                return;
            }
            ++state;
        }
    };

    add(current, 0);
    for (char c : topic) {
        ++stamp;
        next.clear();
        for (size_t state : current) {
            if (state == accept) {
                continue;
            }
            const Step& step = steps_[state];
            if (step.op == Op::AnyRun) {
                if (!isLineTerminator(c)) {
                    add(next, state);
                }
            } else if (step.ch == c) {
                add(next, state + 1);
            }
        }
        if (next.empty()) {
            return false;
        }
        current.swap(next);
    }
    return seen[accept] == stamp;
}

}  // namespace tamberline

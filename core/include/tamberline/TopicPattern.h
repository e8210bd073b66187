// A compiled subscription pattern. `*` stands for any run of characters other
// than "\n" and "\r", `?` makes the character before it optional, and every other
// character stands for itself; a topic matches only as a whole. This is exactly
// the language of the pattern's regular-expression translation (`expression()`),
// matched without backtracking: time is bounded by topic length times pattern
// length and no recursion is involved. Immutable once built; safe to share
// between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamberline {

class TopicPattern {
  public:
    // Translates and compiles `subscriptionPattern`. A pattern whose translation
    // the standard regular-expression library rejects (one that begins with `?`)
    // throws that library's std::regex_error, with the library's own code and text.
    explicit TopicPattern(const std::string& subscriptionPattern);

    // The regular-expression text of a pattern: each of the twelve characters
    // \ . ^ $ + ( ) [ ] { } | gets one backslash and every `*` becomes ".*".
    static std::string translate(const std::string& subscriptionPattern);

    // True when the whole topic matches.
    bool matches(std::string_view topic) const;

    const std::string& expression() const { return expression_; }

  private:
    enum class Op : uint8_t { Literal, Optional, AnyRun };
    struct Step {
        Op op;
        char ch;
    };

    bool matchesGeneral(std::string_view topic) const;
    bool simulate(std::string_view topic, size_t first, size_t last) const;

    std::string expression_;
    std::vector<Step> steps_;
    // Set when the pattern has neither `*` nor `?`: a match is plain equality.
    bool exact_ = false;
    std::string literal_;
    // Otherwise the literal steps before the first and after the last operator
    // must sit at the topic's two ends; only the steps between them need the
    // simulation, and none at all when they are only runs ("prefix:*").
    size_t headLength_ = 0;
    size_t tailLength_ = 0;
    bool middleIsRuns_ = false;
};

}  // namespace tamberline

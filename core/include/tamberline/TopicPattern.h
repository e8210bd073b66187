// A compiled subscription pattern. `*` stands for any run of characters other
// than "\n" and "\r", `?` makes the character before it optional, and every other
// character stands for itself; a topic matches only as a whole. This is exactly
// the language of the pattern's regular-expression translation (`expression()`),
// matched without backtracking: time is bounded by topic length times pattern
// length and no recursion is involved. Immutable once built; safe to share
// between threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tamberline/Export.h"

namespace tamberline {

class TAMBERLINE_API TopicPattern {
  public:
    // Translates and compiles `subscriptionPattern`. A pattern whose translation
    // the standard regular-expression library rejects (one that begins with `?`)
    // throws that library's std::regex_error, with the library's own code and text.
    explicit TopicPattern(const std::string& subscriptionPattern);

    // The regular-expression text of a pattern: each of the twelve characters
    // \ . ^ $ + ( ) [ ] { } | gets one backslash and every `*` becomes ".*".
    static std::string translate(const std::string& subscriptionPattern);

    // True when the whole topic matches. Defined here because routing calls it
    // for every route of every publish, and most calls end at a first test.
    bool matches(std::string_view topic) const {
        if (exact_) {
            return topic == literal_;
        }
        if (topic.size() < headLength_ + tailLength_) {
            return false;
        }
        // Most topics a route sees differ from its head within the first
        // characters: one word comparison rejects those before any other work.
        if (topic.size() >= sizeof headWord_) {
            uint64_t word;
            std::memcpy(&word, topic.data(), sizeof word);
            if (((word ^ headWord_) & headMask_) != 0) {
                return false;
            }
        }
        return matchesGeneral(topic);
    }

    const std::string& expression() const { return expression_; }

  private:
    enum class Op : uint8_t { Literal, Optional, AnyRun };
    struct Step {
        Op op;
        char ch;
    };

    bool matchesGeneral(std::string_view topic) const;
    bool simulate(std::string_view topic, size_t first, size_t last) const;

    // Routing tests every route of every publish; the fields that test reads
    // come first, so that one route costs as few cache lines as possible.

    // Set when the pattern has neither `*` nor `?`: a match is plain equality.
    bool exact_ = false;
    // Otherwise the literal steps before the first and after the last operator
    // must sit at the topic's two ends; only the steps between them need the
    // simulation, and none at all when they are only runs ("prefix:*").
    bool middleIsRuns_ = false;
    size_t headLength_ = 0;
    size_t tailLength_ = 0;
    // The head's first eight characters (fewer when it is shorter) as one word,
    // with a mask of the bytes they fill.
    uint64_t headWord_ = 0;
    uint64_t headMask_ = 0;
    // The pattern when exact; otherwise the character of every step in order,
    // so that runs of literal steps compare as text.
    std::string literal_;
    std::vector<Step> steps_;
    std::string expression_;
};

}  // namespace tamberline

// A compiled subscription pattern. `*` stands for any run of characters other
// than "\n" and "\r", `?` makes the character before it optional, and every other
// character stands for itself; a topic matches only as a whole. This is exactly
// the language of the pattern's regular-expression translation (`expression()`),
// matched without backtracking or recursion. A pattern of literals and `*` costs
// time linear in topic plus pattern length; one with `?` at most topic length
// times pattern length over 64.
// Matching allocates nothing: its working memory is on the stack or, for a
// pattern with `?` and thousands of steps, reserved when the pattern is built
// and claimed by one match at a time. Immutable otherwise; safe to share between
// threads (a match that finds the reserved memory claimed by another thread
// allocates memory of its own, the one case in which matching allocates).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tamberline/Error.h"
#include "tamberline/Export.h"

namespace tamberline {

// A subscription pattern the bus refuses: one that begins with `?`, which has no
// character before it to make optional. A std::regex_error (code error_badrepeat),
// as the regular-expression library's refusal of the pattern's translation was
// before, so existing catch clauses keep working; what() names the pattern and the
// reason: "topic pattern '?a' begins with '?', which has no character before it to
// make optional".
class TAMBERLINE_API TopicPatternError : public std::regex_error, public Error {
  public:
    // The error for `pattern`, which begins with `?`.
    explicit TopicPatternError(const std::string& pattern);
    // The message above, naming the pattern (cut after its first 100 characters).
    const char* what() const noexcept override;
    // The refused pattern.
    const std::string& pattern() const noexcept { return patternText; }

  private:
    std::string patternText;
    std::string messageText;
};

class TAMBERLINE_API TopicPattern {
  public:
    // Translates and compiles `subscriptionPattern`. A pattern that begins with `?`
    // (the one kind whose translation the standard regular-expression library
    // rejects) throws TopicPatternError. Throws std::bad_alloc when memory runs out.
    explicit TopicPattern(const std::string& subscriptionPattern);

    // The regular-expression text of a pattern: each of the twelve characters
    // \ . ^ $ + ( ) [ ] { } | gets one backslash and every `*` becomes ".*".
    static std::string translate(const std::string& subscriptionPattern);

    // True when the whole topic matches. Throws std::bad_alloc only when it has
    // to allocate (see above) and memory runs out. Defined here because routing
    // calls it for every route of every publish, and most calls end at a first
    // test.
    bool matches(std::string_view topic) const {
        if (isExact) {
            return topic == literalText;
        }
        if (topic.size() < minLength) {
            return false;
        }
        // Most topics a route sees differ from its head within the first
        // characters: one word comparison rejects those before any other work.
        if (topic.size() >= sizeof headWord) {
            uint64_t word;
            std::memcpy(&word, topic.data(), sizeof word);
            if (((word ^ headWord) & headMask) != 0) {
                return false;
            }
        }
        return matchesGeneral(topic);
    }

    // The translation of the pattern, as translate() gives it.
    const std::string& expression() const { return regexText; }

  private:
    // Working memory for the state sets of long patterns with `?`, reserved at
    // construction. A copy reserves memory of its own: claims are never shared.
    class Scratch {
      public:
        Scratch() = default;
        explicit Scratch(size_t words) : wordBuffer(words) {}
        Scratch(const Scratch& other) : wordBuffer(other.wordBuffer.size()) {}
        Scratch(Scratch&& other) noexcept : wordBuffer(std::move(other.wordBuffer)) {}
        Scratch& operator=(const Scratch& other);
        Scratch& operator=(Scratch&& other) noexcept;

        // The memory, or null when another match holds it.
        TAMBERLINE_LOCAL uint64_t* claim() const;
        TAMBERLINE_LOCAL void release() const;

      private:
        mutable std::vector<uint64_t> wordBuffer;
        mutable std::atomic<bool> inUse{false};
    };

    enum class Op : uint8_t { Literal, Optional, AnyRun };
    struct Step {
        Op op;
        char ch;
    };

    TAMBERLINE_LOCAL static std::vector<Step> compileSteps(const std::string& pattern,
                                                           bool& hasOperators);
    TAMBERLINE_LOCAL void appendCharacters(const Step* begin, const Step* end);
    TAMBERLINE_LOCAL void compileSegments(const Step* begin, const Step* end);
    TAMBERLINE_LOCAL void compileStates(const Step* begin, const Step* end);
    TAMBERLINE_LOCAL void compileHeadWord();

    bool matchesGeneral(std::string_view topic) const;
    TAMBERLINE_LOCAL bool matchesRuns(std::string_view middle) const;
    TAMBERLINE_LOCAL bool matchesStates(std::string_view middle) const;
    TAMBERLINE_LOCAL bool simulate(std::string_view middle, uint64_t* states) const;
    TAMBERLINE_LOCAL uint64_t stepsReading(size_t word, unsigned char c) const;

    // Routing tests every route of every publish; the fields that test reads
    // come first, so that one route costs as few cache lines as possible.

    // Set when the pattern has neither `*` nor `?`: a match is plain equality.
    bool isExact = false;
    // Otherwise the literal steps before the first and after the last operator
    // must sit at the topic's two ends; only the steps between them (the middle)
    // need more work, and none beyond a line-end check when they are only runs
    // ("prefix:*").
    bool middleIsRuns = false;
    // Set when the middle holds a `?`; otherwise it is runs and literal segments.
    bool middleHasOptionals = false;
    // Every literal step reads one character: no shorter topic can match.
    size_t minLength = 0;
    size_t headLength = 0;
    size_t tailLength = 0;
    // The head's first eight characters (fewer when it is shorter) as one word,
    // with a mask of the bytes they fill.
    uint64_t headWord = 0;
    uint64_t headMask = 0;
    // The pattern when exact. Otherwise the head, then the middle, then the tail:
    // without `?` the middle is its literal segments one after another (the runs
    // between them left out, `segmentEnds` marks where each ends); with `?` it
    // is the character of every middle step, with a zero for each run.
    std::string literalText;
    size_t tailOffset = 0;
    std::vector<size_t> segmentEnds;
    // With `?`: one bit per middle state (the state before each middle step,
    // then the accepting one), in 64-bit words, marking the steps that read
    // their character, the runs, and the steps that may read nothing.
    std::vector<uint64_t> readsChar;
    std::vector<uint64_t> runSteps;
    std::vector<uint64_t> skippable;
    size_t acceptingState = 0;
    // For middles of one word: the steps each character can advance.
    std::vector<uint64_t> charSteps;
    Scratch scratchSpace;
    std::string regexText;
};

}  // namespace tamberline

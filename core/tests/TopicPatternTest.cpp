// The topic matcher must accept exactly what the standard library's ECMAScript
// regular expression of the translated pattern accepts, reject exactly the
// patterns that library rejects (with its own error), and stay safe on inputs
// far too long for a recursive regex engine.
#include "tamberline/TopicPattern.h"

// First, so that the headers <regex> pulls in are read with the warning off.
#include "details/QuietRegex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace tamberline {
namespace {

using namespace std::string_literals;

// Printable form of a string with control characters, for assertion labels.
std::string shown(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// ------------------------------------------------------------------ translation

TEST(TopicPatternTest, TranslationEscapesTheTwelveSpecialsOnceAndExpandsStars) {
    struct Case {
        std::string pattern;
        std::string expression;
    };
    const std::vector<Case> cases = {
        {"test:*", "test:.*"},
        {"test:data", "test:data"},
        {"*", ".*"},
        {"", ""},
        {".^$+()[]{}|\\", "\\.\\^\\$\\+\\(\\)\\[\\]\\{\\}\\|\\\\"},
        {"\\\\", "\\\\\\\\"},  // two backslashes, each escaped once
        {"a?*", "a?.*"},
        {"**", ".*.*"},
        {"a\0b\n\r"s, "a\0b\n\r"s},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TopicPattern::translate(c.pattern), c.expression) << shown(c.pattern);
        EXPECT_EQ(TopicPattern(c.pattern).expression(), c.expression) << shown(c.pattern);
    }
}

// --------------------------------------------------------------------- matching

TEST(TopicPatternTest, MatchesWholeTopicsAsDescribed) {
    struct Case {
        std::string pattern;
        std::string topic;
        bool matches;
    };
    const std::vector<Case> cases = {
        // A trailing star takes any run, colons included, but nothing before the prefix.
        {"test:*", "test:data", true},
        {"test:*", "test:response", true},
        {"test:*", "test:", true},
        {"test:*", "test:a:b:c", true},
        {"test:*", "test", false},
        {"test:*", "xtest:data", false},
        {"test:*", ":test:", false},
        // Without a star a pattern names one topic.
        {"test:data", "test:data", true},
        {"test:data", "test:datax", false},
        {"test:data", "xtest:data", false},
        {"test:data", "test:dat", false},
        {"test:data", "Test:data", false},
        {"*", "", true},
        {"*", "anything:at:all", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "abc", true},
        {"a*b*c", "a:x:b:y:c", true},
        {"a*b*c", "a:x:b:y:cd", false},
        // Special characters stand for themselves only.
        {"a.b", "a.b", true},
        {"a.b", "axb", false},
        {"a+b", "a+b", true},
        {"a+b", "aab", false},
        {"a|b", "a|b", true},
        {"a|b", "a", false},
        {"(a)", "(a)", true},
        {"(a)", "a", false},
        {"[ab]", "[ab]", true},
        {"[ab]", "a", false},
        {"a{2}", "a{2}", true},
        {"a{2}", "aa", false},
        {"^a$", "^a$", true},
        {"^a$", "a", false},
        {"a\\b", "a\\b", true},
        {"a\\b", "ab", false},
        {"a\\d", "a\\d", true},
        {"a\\d", "a1", false},
        // A question mark makes the character before it optional.
        {"colou?r", "color", true},
        {"colou?r", "colour", true},
        {"colou?r", "colou?r", false},
        {"colou?r", "colouur", false},
        {"a??", "", true},
        {"a??", "a", true},
        {"a.?b", "ab", true},
        {"a.?b", "a.b", true},
        {"a.?b", "axb", false},
        {"x*?", "x:any", true},
        // Star is ECMAScript's `.*`: it runs across NUL but not across line ends.
        {"*", "a\nb", false},
        {"*", "\r", false},
        {"test:*", "test:\n", false},
        {"a\nb", "a\nb", true},
        {"*", "a\0b"s, true},
        {"a\0b"s, "a\0b"s, true},
        {"a\0b"s, "a"s, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TopicPattern(c.pattern).matches(c.topic), c.matches)
            << shown(c.pattern) << " vs " << shown(c.topic);
    }
}

// The library's own text for "?" speaks of parentheses; the bus's error names the
// pattern and the reason, and is still the std::regex_error callers catch.
TEST(TopicPatternTest, LeadingQuestionMarkIsATopicPatternErrorNamingThePattern) {
    for (const std::string pattern : {"?", "??", "?test:*", "?a"}) {
        try {
            TopicPattern compiled(pattern);
            ADD_FAILURE() << shown(pattern) << " was accepted";
        } catch (const std::regex_error& e) {
            EXPECT_EQ(typeid(e), typeid(tamberline::TopicPatternError)) << shown(pattern);
            EXPECT_EQ(e.code(), std::regex_constants::error_badrepeat) << shown(pattern);
            EXPECT_EQ(std::string(e.what()),
                      "topic pattern '" + pattern +
                          "' begins with '?', which has no character before it to make optional")
                << shown(pattern);
            EXPECT_EQ(dynamic_cast<const tamberline::TopicPatternError&>(e).pattern(), pattern);
            EXPECT_NE(dynamic_cast<const tamberline::Error*>(&e), nullptr) << "one of the family";
        }
    }
    const std::string longPattern = "?" + std::string(500, 'x');
    try {
        TopicPattern compiled(longPattern);
        ADD_FAILURE() << "a long pattern beginning with '?' was accepted";
    } catch (const tamberline::TopicPatternError& e) {
        EXPECT_EQ(std::string(e.what()), "topic pattern '" + longPattern.substr(0, 100) +
                                             "... (501 characters)' begins with '?', which has "
                                             "no character before it to make optional");
        EXPECT_EQ(e.pattern(), longPattern);
    }
}

// ------------------------------------------------------------ differential test

// Every character the translation treats specially, plus the characters that
// ECMAScript's `.` refuses or that a naive matcher might mishandle.
// Patterns and topics are drawn from it alike.
const std::string kAlphabet = ".^$+()[]{}|\\?*\n\r\0ab:"s;

// The library's default matcher recurses once per character and backtracks, so
// long topics and patterns with many stars go to its non-backtracking matcher
// (the same language, in time bounded by topic times pattern length).
#ifdef __GLIBCXX__
constexpr std::regex::flag_type kLinearSyntax =
    std::regex::ECMAScript | std::regex_constants::__polynomial;
#define TAMBERLINE_LINEAR_REGEX 1
#else
constexpr std::regex::flag_type kLinearSyntax = std::regex::ECMAScript;
#define TAMBERLINE_LINEAR_REGEX 0
#endif

struct Outcome {
    bool rejected = false;
    std::regex_constants::error_type code{};
    std::string text;
    const std::type_info* type = nullptr;
};

template <typename Build>
Outcome outcomeOf(Build build) {
    Outcome outcome;
    try {
        build();
    } catch (const std::exception& e) {
        outcome.rejected = true;
        outcome.type = &typeid(e);
        outcome.text = e.what();
        if (auto* regexError = dynamic_cast<const std::regex_error*>(&e)) {
            outcome.code = regexError->code();
        }
    }
    return outcome;
}

class TopicPatternDifferentialTest : public ::testing::Test {
  protected:
    std::mt19937 rng{20240611};  // fixed: the run is reproducible

    char pick(const std::string& alphabet) {
        return alphabet[std::uniform_int_distribution<size_t>(0, alphabet.size() - 1)(rng)];
    }
    std::string randomString(const std::string& alphabet, size_t maxLength, size_t minLength = 0) {
        std::string out(std::uniform_int_distribution<size_t>(minLength, maxLength)(rng), '\0');
        for (char& c : out) {
            c = pick(alphabet);
        }
        return out;
    }
    // A topic built along the pattern, so that a good share of topics match:
    // literals are copied, optional ones sometimes dropped, stars expanded into
    // short random runs (which may hold a line end).
    std::string topicAlong(const std::string& pattern, size_t runLength = 3,
                           const std::string& runAlphabet = kAlphabet) {
        std::string out;
        for (size_t i = 0; i < pattern.size(); ++i) {
            const bool optional = i + 1 < pattern.size() && pattern[i + 1] == '?';
            if (pattern[i] == '*') {
                out += randomString(runAlphabet, runLength);
            } else if (pattern[i] == '?') {
                if (rng() % 8 == 0) {
                    out += '?';
                }
            } else if (!optional || rng() % 2 == 0) {
                out += pattern[i];
            }
        }
        return out;
    }

    // Compares one pattern against the library on the given topics.
    void compare(const std::string& pattern, const std::vector<std::string>& topics,
                 std::regex::flag_type syntax = std::regex::ECMAScript) {
        std::regex reference;
        const Outcome expected =
            outcomeOf([&] { reference = std::regex(TopicPattern::translate(pattern), syntax); });
        std::vector<TopicPattern> compiled;
        const Outcome actual = outcomeOf([&] { compiled.emplace_back(pattern); });
        ASSERT_EQ(actual.rejected, expected.rejected) << shown(pattern);
        if (expected.rejected) {
            // The library refuses the translation; the bus refuses the pattern with
            // its own error of the same family.
            ++rejectedPatterns;
            EXPECT_EQ(*expected.type, typeid(std::regex_error)) << shown(pattern);
            EXPECT_EQ(*actual.type, typeid(tamberline::TopicPatternError)) << shown(pattern);
            EXPECT_EQ(actual.code, std::regex_constants::error_badrepeat) << shown(pattern);
            return;
        }
        for (const std::string& topic : topics) {
            const bool want = std::regex_match(topic, reference);
            ASSERT_EQ(compiled.front().matches(topic), want)
                << shown(pattern.substr(0, 200)) << " (" << pattern.size() << " characters) vs "
                << shown(topic.substr(0, 200)) << " (" << topic.size() << " characters)";
            ++(want ? matchedTopics : unmatchedTopics);
        }
    }

    std::vector<std::string> topicsFor(const std::string& pattern) {
        std::vector<std::string> topics = {"", pattern};
        for (int i = 0; i < 12; ++i) {
            topics.push_back(topicAlong(pattern));
        }
        for (int i = 0; i < 6; ++i) {
            topics.push_back(randomString(kAlphabet, 6));
        }
        return topics;
    }

    size_t rejectedPatterns = 0;
    size_t matchedTopics = 0;
    size_t unmatchedTopics = 0;
};

TEST_F(TopicPatternDifferentialTest, EveryPatternOfUpToThreeCharactersAgreesWithTheLibrary) {
    std::vector<std::string> patterns = {""};
    for (size_t length = 1; length <= 3; ++length) {
        std::vector<std::string> longer;
        for (const std::string& stem : patterns) {
            if (stem.size() + 1 != length) {
                continue;
            }
            for (char c : kAlphabet) {
                longer.push_back(stem + c);
            }
        }
        patterns.insert(patterns.end(), longer.begin(), longer.end());
    }
    for (const std::string& pattern : patterns) {
        compare(pattern, topicsFor(pattern));
        if (HasFatalFailure()) {
            return;
        }
    }
    // The generated inputs must exercise all three outcomes.
    EXPECT_GT(rejectedPatterns, 0u);
    EXPECT_GT(matchedTopics, patterns.size());
    EXPECT_GT(unmatchedTopics, patterns.size());
}

TEST_F(TopicPatternDifferentialTest, RandomLongerPatternsAgreeWithTheLibrary) {
    // Biased towards stars and question marks, where a matcher can go wrong.
    const std::string biased = kAlphabet + "**??aa";
    for (int i = 0; i < 4000; ++i) {
        const std::string pattern = randomString(biased, 8);
        compare(pattern, topicsFor(pattern));
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(rejectedPatterns, 0u);
    EXPECT_GT(matchedTopics, 4000u);
    EXPECT_GT(unmatchedTopics, 4000u);
}

TEST_F(TopicPatternDifferentialTest, PatternsWithManyOperatorsAgreeWithTheLibrary) {
    // Dozens of stars and question marks in one pattern.
    const std::string biased = kAlphabet + "*****?????aaaa";
    for (int i = 0; i < 100; ++i) {
        const std::string pattern = "a" + randomString(biased, 48, 36);
        compare(pattern, topicsFor(pattern));
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(matchedTopics, 100u);
    EXPECT_GT(unmatchedTopics, 100u);
}

// Few letters make repetitive segments (the hard case of a string search) and
// topics where a segment occurs many times, partly overlapping itself; line ends
// inside segments and runs decide whether a placement is allowed.
TEST_F(TopicPatternDifferentialTest, RepetitiveSegmentsAgreeWithTheLibrary) {
    const std::string letters = "aab\n";
    for (int i = 0; i < 1500; ++i) {
        const std::string pattern = randomString(letters + "**?", 24);
        std::vector<std::string> topics = topicsFor(pattern);
        for (int j = 0; j < 6; ++j) {
            topics.push_back(topicAlong(pattern, 12, letters));
            topics.push_back(randomString(letters, 40));
        }
        compare(pattern, topics, kLinearSyntax);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(matchedTopics, 1500u);
    EXPECT_GT(unmatchedTopics, 1500u);
}

// Every segment over two letters up to nine long, placed twice, against the
// standard library's string search: periodic segments are where a linear-time
// search can shift too far or trust too much of an earlier comparison.
TEST_F(TopicPatternDifferentialTest, SegmentsAreFoundWhereTheStringSearchFindsThem) {
    size_t found = 0;
    size_t missed = 0;
    for (size_t length = 2; length <= 9; ++length) {
        for (size_t bits = 0; bits < (size_t{1} << length); ++bits) {
            std::string segment;
            for (size_t i = 0; i < length; ++i) {
                segment += (bits >> i) & 1 ? 'b' : 'a';
            }
            const TopicPattern pattern("*" + segment + "*" + segment + "*");
            for (int i = 0; i < 12; ++i) {
                // One copy, then a second one that may lack its first letter.
                std::string topic = randomString("aaab", 24);
                for (const std::string& piece : {segment, segment.substr(rng() % 2)}) {
                    topic.insert(std::uniform_int_distribution<size_t>(0, topic.size())(rng),
                                 piece);
                }
                const size_t first = topic.find(segment);
                const bool twice = first != std::string::npos &&
                                   topic.find(segment, first + length) != std::string::npos;
                ASSERT_EQ(pattern.matches(topic), twice) << segment << " in " << topic;
                ++(twice ? found : missed);
            }
        }
    }
    EXPECT_GT(found, 3000u);
    EXPECT_GT(missed, 3000u);
}

// A run kept open at the start holds a state in the first word while others
// advance through the following words, so moves between words happen inside
// the set, at every alignment of the repeated part to the word boundary. A decoy
// that gets far and then fails leaves the set spanning several words before the
// real match begins.
TEST_F(TopicPatternDifferentialTest, StatesMoveAcrossWordBoundaries) {
    for (size_t repeats = 28; repeats <= 70; ++repeats) {
        std::string pattern = "a*";
        std::string full = "a:";
        for (size_t i = 0; i < repeats; ++i) {
            pattern += "bc?";
            full += i % 3 == 0 ? "b" : "bc";
        }
        pattern += "d*";
        full += "d:";
        const std::string decoy = full.substr(0, full.size() - 2) + "e";
        std::vector<std::string> topics = {full, full.substr(0, full.size() - 3) + "d",
                                           decoy + full.substr(1)};
        for (int i = 0; i < 4; ++i) {
            topics.push_back(topicAlong(pattern, 4, "bcd:"));
        }
        compare(pattern, topics, kLinearSyntax);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_GT(matchedTopics, 43u);
    EXPECT_GT(unmatchedTopics, 43u);
}

#if TAMBERLINE_LINEAR_REGEX
// Topics of a thousand characters and more, and patterns with `?` of more steps
// than one machine word of states or than the matcher keeps on its stack.
TEST_F(TopicPatternDifferentialTest, LongTopicsAndPatternsAgreeWithTheLibrary) {
    const std::string letters = "ab:\n";
    struct Shape {
        size_t patternLength;
        std::string patternAlphabet;
        size_t runLength;
        int count;
    };
    const std::vector<Shape> shapes = {
        {40, letters + "***", 250, 8},   // literals and runs, long topics
        {40, letters + "**?", 150, 8},   // with `?`: one word of states
        {300, letters + "*??", 40, 6},   // several words of states
        {2500, letters + "a*??", 2, 2},  // more states than the stack holds
    };
    for (const Shape& shape : shapes) {
        for (int i = 0; i < shape.count; ++i) {
            const std::string pattern =
                "a" + randomString(shape.patternAlphabet, shape.patternLength, shape.patternLength);
            std::vector<std::string> topics = {pattern};
            for (int j = 0; j < 3; ++j) {
                topics.push_back(topicAlong(pattern, shape.runLength, "aaab::"));
            }
            // One line end anywhere: inside a run it fails the topic.
            std::string broken = topics.back();
            broken[std::uniform_int_distribution<size_t>(0, broken.size() - 1)(rng)] = '\n';
            topics.push_back(broken);
            compare(pattern, topics, kLinearSyntax);
            if (HasFatalFailure()) {
                return;
            }
        }
    }
    EXPECT_GT(matchedTopics, 20u);
    EXPECT_GT(unmatchedTopics, 20u);
}
#endif

// ------------------------------------------------------------------ long inputs

// Inputs of this size overflow the stack of a recursive regex engine; the
// matcher must neither crash nor backtrack on them.
constexpr size_t kLong = 1000000;

TEST(TopicPatternLongInputTest, TrailingStarAgainstAMillionCharacterTopic) {
    const TopicPattern pattern("test:*");
    const std::string topic = "test:" + std::string(kLong, 'x');
    EXPECT_TRUE(pattern.matches(topic));
    EXPECT_FALSE(pattern.matches(topic + "\n"));
    EXPECT_FALSE(pattern.matches("x" + topic));
}

TEST(TopicPatternLongInputTest, MillionCharacterLiteralPatterns) {
    std::string text(kLong, 'a');
    for (size_t i = 0; i < text.size(); i += 7) {
        text[i] = "().[]{}|\\+^$"[i % 12];
    }
    const TopicPattern pattern(text);
    EXPECT_EQ(pattern.expression().size(), kLong + (kLong + 6) / 7);
    EXPECT_TRUE(pattern.matches(text));
    std::string nearMiss = text;
    nearMiss.back() = 'b';
    EXPECT_FALSE(pattern.matches(nearMiss));
    EXPECT_FALSE(pattern.matches(text.substr(0, kLong - 1)));
}

TEST(TopicPatternLongInputTest, MillionCharacterPatternsWithOperatorsAgainstShortTopics) {
    const TopicPattern stars(std::string(kLong - 1, '*') + "z");
    EXPECT_TRUE(stars.matches("abcz"));
    EXPECT_FALSE(stars.matches("abc"));

    std::string optionals;
    for (size_t i = 0; i < kLong / 2; ++i) {
        optionals += "a?";
    }
    const TopicPattern optional(optionals);
    EXPECT_TRUE(optional.matches(""));
    EXPECT_TRUE(optional.matches("aaa"));
    EXPECT_FALSE(optional.matches("aab"));
}

TEST(TopicPatternLongInputTest, EightStarsAgainstALongNonMatchingTopic) {
    const TopicPattern pattern("*a*b*c*d*e*f*g*h*!");
    std::string topic;
    while (topic.size() < kLong) {
        topic += "hgfedcba";
    }
    EXPECT_FALSE(pattern.matches(topic));
    EXPECT_TRUE(pattern.matches(topic + "abcdefgh!"));
}

// More steps than fit the stack: the matcher works in memory the pattern
// reserved. Copies reserve their own, and threads sharing one pattern must not
// disturb each other's matches.
TEST(TopicPatternConcurrency, LongPatternWithOptionalsInCopiesAndThreads) {
    std::string text;
    for (int i = 0; i < 1100; ++i) {
        text += "ab?";
    }
    const TopicPattern original(text + "*");
    struct Case {
        std::string topic;
        bool matches;
    };
    std::string alternating;
    for (int i = 0; i < 1100; ++i) {
        alternating += "ab";
    }
    const std::vector<Case> cases = {
        {std::string(1100, 'a') + "tail", true},
        {alternating, true},
        {std::string(1099, 'a'), false},
        {alternating + "\n", false},
    };
    const TopicPattern copy = original;
    TopicPattern source = original;
    const TopicPattern moved = std::move(source);
    for (const TopicPattern* pattern : {&original, &copy, &moved}) {
        for (const Case& c : cases) {
            EXPECT_EQ(pattern->matches(c.topic), c.matches) << c.topic.size();
        }
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 5; ++round) {
                for (const Case& c : cases) {
                    wrong += original.matches(c.topic) != c.matches ? 1 : 0;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tamberline

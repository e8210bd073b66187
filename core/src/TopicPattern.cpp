// Compiles a subscription pattern into steps (a literal character, an optional
// character, or a run of any characters but line ends) and matches topics in one
// of two ways, both mirroring what the ECMAScript regular expression produced by
// translate() accepts, without the recursion and backtracking of a general engine:
//
// - Literals and runs only: the middle of the pattern is runs with literal
//   segments between them. Each segment is placed at its leftmost occurrence
//   after the previous one (a string search that never looks back), and the text
//   each run covers must hold no line end. Leftmost placement is always safe: an
//   occurrence further right ends later, and its run would cover every character
//   the earlier choice leaves to the next run, so it can only fail more often. (A
//   segment that overlaps a later occurrence of itself is periodic in the part
//   before that occurrence, which lies in a run and so holds no line end.)
// - With `?`: all positions of the pattern are simulated at once, one bit each,
//   sixty-four to a machine word (shift-and with carries for the steps that may
//   read nothing).
#include "tamberline/TopicPattern.h"

// The probe below only needs the library's regex compiler to throw.
#include "details/QuietRegex.h"

#include <algorithm>

namespace tamberline {
namespace {

constexpr size_t kWordBits = 64;
// State sets up to this many words (2048 pattern steps) live on the stack.
constexpr size_t kStackWords = 32;
// Middles of one word get a table of the steps each character advances.
constexpr size_t kTableWords = 1;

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

bool holdsLineTerminator(std::string_view text) {
    // A topic's middle is mostly a few characters: a plain scan of those costs
    // less than two calls into the library.
    constexpr size_t kScanUpTo = 32;
    if (text.size() <= kScanUpTo) {
        for (const char c : text) {
            if (isLineTerminator(c)) {
                return true;
            }
        }
        return false;
    }
    return std::memchr(text.data(), '\n', text.size()) != nullptr ||
           std::memchr(text.data(), '\r', text.size()) != nullptr;
}

// ------------------------------------------------------------- string search

// The maximal suffix of `x` under the byte order, or under its reverse: returns
// the position just before it (-1 for the whole of `x`) and sets its period.
ptrdiff_t maximalSuffix(const unsigned char* x, ptrdiff_t m, bool reversed, ptrdiff_t& period) {
    ptrdiff_t before = -1;
    ptrdiff_t j = 0;
    ptrdiff_t k = 1;
    period = 1;
    while (j + k < m) {
        const unsigned char a = x[j + k];
        const unsigned char b = x[before + k];
        if (reversed ? a > b : a < b) {
            j += k;
            k = 1;
            period = j - before;
        } else if (a == b) {
            if (k != period) {
                ++k;
            } else {
                j += period;
                k = 1;
            }
        } else {
            before = j;
            j = before + 1;
            k = period = 1;
        }
    }
    return before;
}

// Leftmost occurrence of `needle` (at least two characters) in `haystack`, by
// the two-way algorithm: linear time, constant space, no table to build. The
// right half of the needle is compared first; while its first character does
// not match, memchr finds the next place where it does.
size_t twoWayFind(std::string_view haystack, std::string_view needle) {
    const auto* y = reinterpret_cast<const unsigned char*>(haystack.data());
    const auto* x = reinterpret_cast<const unsigned char*>(needle.data());
    const auto n = static_cast<ptrdiff_t>(haystack.size());
    const auto m = static_cast<ptrdiff_t>(needle.size());
    ptrdiff_t period = 0;
    ptrdiff_t reversedPeriod = 0;
    const ptrdiff_t forward = maximalSuffix(x, m, false, period);
    const ptrdiff_t backward = maximalSuffix(x, m, true, reversedPeriod);
    const ptrdiff_t split = std::max(forward, backward);
    if (backward > forward) {
        period = reversedPeriod;
    }
    const bool periodic = std::memcmp(x, x + period, static_cast<size_t>(split + 1)) == 0;
    if (!periodic) {
        period = std::max(split + 1, m - split - 1) + 1;
    }
    // `memory`: with a periodic needle, the prefix known to match after a shift.
    ptrdiff_t memory = -1;
    ptrdiff_t at = 0;
    while (at <= n - m) {
        if (memory < 0 && x[split + 1] != y[at + split + 1]) {
            const void* next =
                std::memchr(y + at + split + 1, x[split + 1], static_cast<size_t>(n - m - at + 1));
            if (next == nullptr) {
                return std::string_view::npos;
            }
            at = static_cast<const unsigned char*>(next) - y - (split + 1);
        }
        ptrdiff_t i = std::max(split, memory) + 1;
        while (i < m && x[i] == y[at + i]) {
            ++i;
        }
        if (i < m) {
            at += i - split;
            memory = -1;
            continue;
        }
        i = split;
        while (i > memory && x[i] == y[at + i]) {
            --i;
        }
        if (i <= memory) {
            return static_cast<size_t>(at);
        }
        at += period;
        memory = periodic ? m - period - 1 : -1;
    }
    return std::string_view::npos;
}

// Leftmost occurrence of `needle` in `haystack` at `from` or later.
size_t findFrom(std::string_view haystack, size_t from, std::string_view needle) {
    const std::string_view rest = haystack.substr(from);
    if (rest.size() < needle.size()) {
        return std::string_view::npos;
    }
    if (needle.size() == 1) {
        const void* found = std::memchr(rest.data(), needle.front(), rest.size());
        return found == nullptr
                   ? std::string_view::npos
                   : static_cast<size_t>(static_cast<const char*>(found) - haystack.data());
    }
    const size_t found = twoWayFind(rest, needle);
    return found == std::string_view::npos ? found : from + found;
}

// ------------------------------------------------------------------- bit sets

void setBit(std::vector<uint64_t>& bits, size_t index) {
    bits[index / kWordBits] |= uint64_t{1} << (index % kWordBits);
}

// Bit i set where text[i] == c, for the eight bytes at `text`.
uint64_t bytesEqual(const char* text, unsigned char c) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    uint64_t word;
    std::memcpy(&word, text, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    const uint64_t x = word ^ (0x0101010101010101ULL * c);
    // High bit of each byte set exactly where x has a zero byte (no carries cross bytes).
    const uint64_t zero = ~(((x & kLow7) + kLow7) | x | kLow7);
    // Gather the eight high bits into the top byte, byte i to bit i.
    return ((zero >> 7) * 0x0102040810204080ULL) >> 56;
}

}  // namespace

// ---------------------------------------------------------------- translation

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

// --------------------------------------------------------------- construction

std::vector<TopicPattern::Step> TopicPattern::compileSteps(const std::string& pattern,
                                                           bool& hasOperators) {
    std::vector<Step> steps;
    steps.reserve(pattern.size());
    hasOperators = false;
    for (char c : pattern) {
        if (c == '*') {
            steps.push_back({Op::AnyRun, '\0'});
            hasOperators = true;
        } else if (c == '?') {
            // Stacked quantifiers ("a??", ".*?") still accept the same topics as one.
            if (steps.back().op == Op::Literal) {
                steps.back().op = Op::Optional;
            }
            hasOperators = true;
        } else {
            steps.push_back({Op::Literal, c});
        }
    }
    return steps;
}

namespace {

// The pattern as a message shows it: a long one is cut after its first characters.
std::string shownPattern(const std::string& pattern) {
    constexpr size_t kShown = 100;
    if (pattern.size() <= kShown) {
        return pattern;
    }
    return pattern.substr(0, kShown) + "... (" + std::to_string(pattern.size()) + " characters)";
}

}  // namespace

TopicPatternError::TopicPatternError(const std::string& pattern)
    : std::regex_error(std::regex_constants::error_badrepeat),
      patternText(pattern),
      messageText("topic pattern '" + shownPattern(pattern) +
                  "' begins with '?', which has no character before it to make optional") {}

const char* TopicPatternError::what() const noexcept {
    return messageText.c_str();
}

TopicPattern::TopicPattern(const std::string& subscriptionPattern)
    : regexText(translate(subscriptionPattern)) {
    if (!subscriptionPattern.empty() && subscriptionPattern.front() == '?') {
        // The translation is rejected by the regex library only when a `?` has
        // nothing to repeat, which after escaping happens only at the very start;
        // the library's own text for it speaks of parentheses.
        throw TopicPatternError(subscriptionPattern);
    }
    bool hasOperators = false;
    const std::vector<Step> steps = compileSteps(subscriptionPattern, hasOperators);
    isExact = !hasOperators;
    if (isExact) {
        literalText = subscriptionPattern;
        return;
    }
    // An operator leaves at least one step that is not a plain literal, so the
    // middle below is never empty.
    const auto isLiteral = [](const Step& step) { return step.op == Op::Literal; };
    minLength = static_cast<size_t>(std::count_if(steps.begin(), steps.end(), isLiteral));
    while (headLength < steps.size() && isLiteral(steps[headLength])) {
        ++headLength;
    }
    while (tailLength < steps.size() - headLength &&
           isLiteral(steps[steps.size() - 1 - tailLength])) {
        ++tailLength;
    }
    const Step* middleBegin = steps.data() + headLength;
    const Step* middleEnd = steps.data() + steps.size() - tailLength;
    middleIsRuns =
        std::all_of(middleBegin, middleEnd, [](const Step& step) { return step.op == Op::AnyRun; });
    middleHasOptionals = std::any_of(middleBegin, middleEnd,
                                     [](const Step& step) { return step.op == Op::Optional; });

    literalText.reserve(steps.size());
    appendCharacters(steps.data(), middleBegin);
    if (middleHasOptionals) {
        compileStates(middleBegin, middleEnd);
    } else {
        compileSegments(middleBegin, middleEnd);
    }
    tailOffset = literalText.size();
    appendCharacters(middleEnd, steps.data() + steps.size());
    // The state simulation reads the middle's characters a word at a time.
    literalText.resize(std::max(literalText.size(), headLength + readsChar.size() * kWordBits),
                       '\0');
    compileHeadWord();
}

void TopicPattern::appendCharacters(const Step* begin, const Step* end) {
    for (const Step* step = begin; step != end; ++step) {
        literalText += step->ch;
    }
}

// The literal segments one after another, each one's end noted; runs side by
// side act as one.
void TopicPattern::compileSegments(const Step* begin, const Step* end) {
    size_t segmentStart = literalText.size();
    for (const Step* step = begin; step != end; ++step) {
        if (step->op == Op::Literal) {
            literalText += step->ch;
        } else if (literalText.size() > segmentStart) {
            segmentEnds.push_back(literalText.size() - headLength);
            segmentStart = literalText.size();
        }
    }
}

// State j is the one before middle step j; state `count` accepts.
void TopicPattern::compileStates(const Step* begin, const Step* end) {
    appendCharacters(begin, end);
    const auto count = static_cast<size_t>(end - begin);
    const size_t words = count / kWordBits + 1;
    acceptingState = count;
    readsChar.assign(words, 0);
    runSteps.assign(words, 0);
    skippable.assign(words, 0);
    if (words <= kTableWords) {
        charSteps.assign(256 * words, 0);
    }
    for (size_t j = 0; j < count; ++j) {
        const Step& step = begin[j];
        if (step.op == Op::AnyRun) {
            setBit(runSteps, j);
        } else {
            setBit(readsChar, j);
            if (!charSteps.empty()) {
                charSteps[static_cast<unsigned char>(step.ch) * words + j / kWordBits] |=
                    uint64_t{1} << (j % kWordBits);
            }
        }
        if (step.op != Op::Literal) {
            setBit(skippable, j);
        }
    }
    if (words > kStackWords) {
        scratchSpace = Scratch(words);
    }
}

void TopicPattern::compileHeadWord() {
    unsigned char word[sizeof headWord] = {};
    unsigned char mask[sizeof headMask] = {};
    for (size_t i = 0; i < std::min(headLength, sizeof word); ++i) {
        word[i] = static_cast<unsigned char>(literalText[i]);
        mask[i] = 0xFF;
    }
    std::memcpy(&headWord, word, sizeof word);
    std::memcpy(&headMask, mask, sizeof mask);
}

// ------------------------------------------------------------------- matching

// Every accepting path reads the literal head and tail steps from the topic's
// two ends, one character each, so those are compared directly and only the
// middle of the topic is left to the middle steps.
// The caller has checked that the topic is long enough for every literal step,
// and has compared the head's first word whenever the topic fills one.
bool TopicPattern::matchesGeneral(std::string_view topic) const {
    using Traits = std::char_traits<char>;
    const size_t tailStart = topic.size() - tailLength;
    const size_t checked =
        topic.size() >= sizeof headWord ? std::min(headLength, sizeof headWord) : 0;
    if (Traits::compare(topic.data() + checked, literalText.data() + checked,
                        headLength - checked) != 0 ||
        Traits::compare(topic.data() + tailStart, literalText.data() + tailOffset, tailLength) !=
            0) {
        return false;
    }
    const std::string_view middle(topic.data() + headLength, tailStart - headLength);
    if (middleIsRuns) {
        // Runs side by side accept exactly the texts without a line end.
        return !holdsLineTerminator(middle);
    }
    return middleHasOptionals ? matchesStates(middle) : matchesRuns(middle);
}

// The middle is runs with literal segments between them, starting and ending
// with a run. Each segment goes to its leftmost place after the previous one.
bool TopicPattern::matchesRuns(std::string_view middle) const {
    const char* segments = literalText.data() + headLength;
    size_t segmentStart = 0;
    size_t position = 0;
    for (const size_t segmentEnd : segmentEnds) {
        const std::string_view segment(segments + segmentStart, segmentEnd - segmentStart);
        const size_t found = findFrom(middle, position, segment);
        if (found == std::string_view::npos ||
            holdsLineTerminator(middle.substr(position, found - position))) {
            return false;
        }
        position = found + segment.size();
        segmentStart = segmentEnd;
    }
    return !holdsLineTerminator(middle.substr(position));
}

bool TopicPattern::matchesStates(std::string_view middle) const {
    if (readsChar.size() <= kStackWords) {
        uint64_t states[kStackWords];
        return simulate(middle, states);
    }
    if (uint64_t* reserved = scratchSpace.claim()) {
        const bool matched = simulate(middle, reserved);
        scratchSpace.release();
        return matched;
    }
    // Another thread is matching this very pattern: work in memory of our own.
    std::vector<uint64_t> own(readsChar.size());
    return simulate(middle, own.data());
}

// The middle steps whose character is `c`, for the 64 states of `word`.
uint64_t TopicPattern::stepsReading(size_t word, unsigned char c) const {
    if (!charSteps.empty()) {
        return charSteps[c * readsChar.size() + word];
    }
    const char* text = literalText.data() + headLength + word * kWordBits;
    uint64_t found = 0;
    for (size_t byte = 0; byte < kWordBits / 8; ++byte) {
        found |= bytesEqual(text + byte * 8, c) << (byte * 8);
    }
    return found & readsChar[word];
}

// Bit j of `states` is set while the match may be before middle step j. Only the
// words [low, high] can hold set bits: words above `high` are treated as zero
// and written before they are read, so the memory needs no clearing. States
// never move backwards, so `low` only grows. A step that may read nothing passes
// its bit on without reading; across a stretch of such steps an addition does
// that for every bit at once (the carry runs from the lowest set bit to the
// first step that must read).
bool TopicPattern::simulate(std::string_view middle, uint64_t* states) const {
    const size_t words = readsChar.size();
    size_t low = 0;
    size_t high = 0;
    states[0] = 1;
    const auto passSkippable = [&] {
        uint64_t carry = 0;
        size_t word = low;
        for (; word < words && (word <= high || carry != 0); ++word) {
            const uint64_t skip = skippable[word];
            const uint64_t current = word <= high ? states[word] : 0;
            const uint64_t partial = skip + (current & skip);
            const uint64_t sum = partial + carry;
            carry = (partial < skip || sum < partial) ? 1 : 0;
            states[word] = current | (sum ^ skip);
        }
        high = std::max(high, word - 1);
    };
    passSkippable();
    for (const char ch : middle) {
        const auto c = static_cast<unsigned char>(ch);
        const uint64_t keepRuns = isLineTerminator(ch) ? 0 : ~uint64_t{0};
        uint64_t carry = 0;
        for (size_t word = low; word <= high; ++word) {
            const uint64_t current = states[word];
            const uint64_t advancing = current & stepsReading(word, c);
            states[word] = (advancing << 1) | carry | (current & runSteps[word] & keepRuns);
            carry = advancing >> 63;
        }
        if (carry != 0) {
            // A step that reads is never the accepting state, so the next word exists.
            states[++high] = carry;
        }
        while (low <= high && states[low] == 0) {
            ++low;
        }
        if (low > high) {
            return false;
        }
        passSkippable();
    }
    const size_t acceptWord = acceptingState / kWordBits;
    return acceptWord <= high && ((states[acceptWord] >> (acceptingState % kWordBits)) & 1) != 0;
}

// ------------------------------------------------------------------ scratch

TopicPattern::Scratch& TopicPattern::Scratch::operator=(const Scratch& other) {
    if (this != &other) {
        wordBuffer.assign(other.wordBuffer.size(), 0);
    }
    return *this;
}

TopicPattern::Scratch& TopicPattern::Scratch::operator=(Scratch&& other) noexcept {
    wordBuffer = std::move(other.wordBuffer);
    return *this;
}

uint64_t* TopicPattern::Scratch::claim() const {
    bool expected = false;
    if (!inUse.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return nullptr;
    }
    return wordBuffer.data();
}

void TopicPattern::Scratch::release() const {
    inUse.store(false, std::memory_order_release);
}

}  // namespace tamberline

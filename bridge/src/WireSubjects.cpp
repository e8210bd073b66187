#include "WireSubjects.h"

#include <algorithm>
#include <stdexcept>

namespace tamberline::nats_wire {
namespace {

bool keptAsIs(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

void appendToken(std::string& subject, std::string_view bytes) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    subject += '.';
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (keptAsIs(c)) {
            subject += ch;
        } else {
            subject += '%';
            subject += kHex[c >> 4];
            subject += kHex[c & 0xF];
        }
    }
}

// The subject's topic tokens for the first `length` bytes of `topic`, in whole tokens.
std::string tokenPrefix(const std::string& prefix, std::string_view topic, size_t length) {
    std::string subject = prefix;
    for (size_t at = 0; at < length; at += kTokenTopicBytes) {
        appendToken(subject, topic.substr(at, std::min(kTokenTopicBytes, length - at)));
    }
    return subject;
}

// Length of the part of a bus pattern that every matching topic starts with, or
// npos when the pattern has no wildcard at all.
size_t literalPrefixLength(const std::string& pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            return i;
        }
        if (pattern[i] == '?') {
            return i == 0 ? 0 : i - 1;
        }
    }
    return std::string::npos;
}

std::string patternSubject(const std::string& prefix, const std::string& pattern) {
    const size_t literal = literalPrefixLength(pattern);
    if (literal == std::string::npos) {
        return topicSubject(prefix, pattern);
    }
    const size_t whole = std::min(literal, kSubjectTopicBytes) / kTokenTopicBytes;
    return tokenPrefix(prefix, pattern, whole * kTokenTopicBytes) + ".>";
}

std::vector<std::string_view> splitTokens(std::string_view subject) {
    std::vector<std::string_view> tokens;
    size_t start = 0;
    for (size_t dot = subject.find('.'); dot != std::string_view::npos;
         dot = subject.find('.', start)) {
        tokens.push_back(subject.substr(start, dot - start));
        start = dot + 1;
    }
    tokens.push_back(subject.substr(start));
    return tokens;
}

bool isTokenByte(unsigned char c) {
    return c > ' ' && c != 0x7F && c != '.' && c != '*' && c != '>';
}

}  // namespace

void validateSubjectPrefix(const std::string& prefix) {
    size_t tokenLength = 0;
    for (const char ch : prefix + '.') {
        if (ch == '.') {
            if (tokenLength == 0) {
                throw std::invalid_argument("subject prefix '" + prefix +
                                            "' has an empty token; use dot-separated names");
            }
            tokenLength = 0;
        } else if (!isTokenByte(static_cast<unsigned char>(ch))) {
            throw std::invalid_argument("subject prefix '" + prefix +
                                        "' may not hold spaces, control characters, '*' or '>'");
        } else {
            ++tokenLength;
        }
    }
}

std::string topicSubject(const std::string& prefix, std::string_view topic) {
    const bool cut = topic.size() > kSubjectTopicBytes;
    std::string subject = tokenPrefix(prefix, topic, cut ? kSubjectTopicBytes : topic.size());
    subject += cut ? ".+" : ".~";
    return subject;
}

bool isTopicSubject(std::string_view subject, std::string_view prefix, std::string_view topic) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (subject.substr(0, prefix.size()) != prefix) {
        return false;
    }
    size_t at = prefix.size();
    const auto expect = [&](char ch) {
        if (at < subject.size() && subject[at] == ch) {
            ++at;
            return true;
        }
        return false;
    };
    const bool cut = topic.size() > kSubjectTopicBytes;
    const std::string_view shown = cut ? topic.substr(0, kSubjectTopicBytes) : topic;
    for (size_t i = 0; i < shown.size(); ++i) {
        const auto c = static_cast<unsigned char>(shown[i]);
        if (i % kTokenTopicBytes == 0 && !expect('.')) {
            return false;
        }
        const bool same = keptAsIs(c)
                              ? expect(shown[i])
                              : expect('%') && expect(kHex[c >> 4]) && expect(kHex[c & 0xF]);
        if (!same) {
            return false;
        }
    }
    return expect('.') && expect(cut ? '+' : '~') && at == subject.size();
}

std::string importSubject(const std::string& prefix, const std::vector<std::string>& patterns) {
    std::vector<std::string> subjects;
    for (const std::string& pattern : patterns) {
        subjects.push_back(patternSubject(prefix, pattern));
    }
    if (subjects.empty()) {
        return "";
    }
    const bool allEqual = std::all_of(subjects.begin(), subjects.end(),
                                      [&](const std::string& s) { return s == subjects[0]; });
    if (allEqual) {
        return subjects[0];
    }
    // The tokens every subject starts with; a '>' token ends a subject's head.
    std::vector<std::string_view> common = splitTokens(subjects[0]);
    for (const std::string& subject : subjects) {
        const std::vector<std::string_view> tokens = splitTokens(subject);
        size_t shared = 0;
        while (shared < common.size() && shared < tokens.size() &&
               common[shared] == tokens[shared] && tokens[shared] != ">") {
            ++shared;
        }
        common.resize(shared);
    }
    std::string joined;
    for (const std::string_view token : common) {
        joined.append(token).append(".");
    }
    return joined + ">";
}

}  // namespace tamberline::nats_wire

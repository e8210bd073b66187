// The subjects bus topics travel on: a topic's own subject, the check that a
// subject is a topic's, and the one subject an import pattern list subscribes
// to. Pure functions, safe from any thread; internal to the bridge library.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tamberline::nats_wire {

// Topic bytes encoded into a subject; longer topics share the subject of their
// first kSubjectTopicBytes bytes and are told apart by the frame's exact topic.
constexpr size_t kSubjectTopicBytes = 128;
// Topic bytes per subject token: a pattern's literal prefix is filtered by the
// server in whole tokens.
constexpr size_t kTokenTopicBytes = 8;

// Throws std::invalid_argument unless `prefix` is one or more dot-separated
// tokens without spaces, control characters or the wildcards '*' and '>'.
void validateSubjectPrefix(const std::string& prefix);

// The subject of a topic: the prefix, then the topic in tokens of eight bytes
// (letters, digits, '_' and '-' as they are, every other byte as %XX), then
// "~" after a whole topic or "+" after a cut one. The empty topic is "<prefix>.~".
std::string topicSubject(const std::string& prefix, std::string_view topic);

// Whether `subject` is topicSubject(prefix, topic), checked without building it:
// the receiver's test that a frame travels on its own topic's subject.
bool isTopicSubject(std::string_view subject, std::string_view prefix, std::string_view topic);

// The one subject a bridge subscribes to for its import patterns: an exact
// pattern's own subject, a wildcard pattern's literal head in whole tokens
// followed by ">", and for several patterns the tokens all of theirs share,
// followed by ">". One subscription per bridge keeps every publisher's order (the
// client delivers each subscription on its own) and receives no message twice.
// Empty when there are no patterns.
std::string importSubject(const std::string& prefix, const std::vector<std::string>& patterns);

}  // namespace tamberline::nats_wire

// What the bridge's parts share: the process's identity on the wire, the
// throttled warning lines, and the small helpers of its log lines and reply
// subjects. Internal to the bridge library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include <nats/nats.h>
#include <spdlog/spdlog.h>

#include "tamberline/LogThrottle.h"

namespace tamberline::nats_bridge {

using Clock = std::chrono::steady_clock;

// Channels and sequence records are kept per topic; a game with more distinct
// topics than this restarts its sequences instead of growing without bound.
constexpr size_t kMaxTrackedTopics = 65536;

constexpr const char* kReplyToKey = "reply_to";
constexpr size_t kReplyTokenDigits = 32;

// A random number other than zero.
uint64_t randomId();

// Identifies this process on the wire: a bridge drops what any bridge of its own
// process sent, so two bridges of one process never hand a message back in.
uint64_t processOrigin();

// Set while a bridge publishes an imported message on the local bus, so that no
// bridge of this process sends it out again: a message crosses NATS at most once.
extern thread_local bool importingOnThisThread;

std::string hex64(uint64_t value);

// "_reply.<prefix>.", then the random hex token of one bridge.
bool isReplySubject(std::string_view subject, const std::string& replyNamespace);

// The topic as a log line shows it: control characters replaced, cut after 64 bytes.
std::string shortTopic(std::string_view topic);

// The client's own account of the last failure on this thread, when it has one.
std::string lastClientError(natsStatus status);

// At most one log line per second for a repeated failure, with the count of the
// ones it stands for.
using ThrottledLog = details::ThrottledWarning;

}  // namespace tamberline::nats_bridge

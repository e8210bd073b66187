// NatsBridge joins this process's bus to a NATS server (or cluster), so that bus
// messages reach other processes and machines. It is a participant of the bus:
// registered with the router under its own instance id, it receives the local
// messages whose topics match its export patterns and hands them to NATS on a
// sender thread of its own, so a publisher never waits for the network; the
// messages it takes from NATS whose topics match its import patterns are published
// on the local bus under its id, so the router never hands them back to it.
//
// Patterns mean exactly what they mean on the bus. Topics and values arrive
// exactly as sent, in order per publishing bridge. Delivery is at most once:
// what is lost is counted (see getStats), never retried.
//
// The caller owns the bridge; destroying it leaves the router, sends what is still
// queued (waiting a bounded time), and closes the connection. All public
// operations are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"

namespace tamberline {

// What a NatsBridge connects to and carries; copied by the bridge.
struct NatsBridgeOptions {
    // Server URLs ("nats://[user:password@]host:port", "nats://token@host:port");
    // each entry may itself be a comma-separated list. Credentials are handed to
    // the client and never logged.
    std::vector<std::string> servers{"nats://127.0.0.1:4222"};
    // First tokens of every subject, so that several games can share a server.
    std::string subjectPrefix = "tamberline";
    std::vector<std::string> exportPatterns;  // local topics sent to NATS
    std::vector<std::string> importPatterns;  // NATS topics published locally
    // Bus instance id; empty gives "nats-bridge-<n>".
    std::string instanceId;
    // Local messages waiting for the sender thread; beyond that they are dropped.
    size_t maxQueuedMessages = 65536;
    // Bytes the client keeps for publishing while it reconnects.
    int reconnectBufferBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds reconnectWait{250};    // pause between reconnect attempts
    std::chrono::milliseconds connectTimeout{2000};  // per server, on the first connect
    // Incoming messages the client holds per subscription before it drops them
    // as a slow consumer.
    int maxPendingMessages = 65536;
};

class TAMBERLINE_API NatsBridge {
  public:
    // Connects, subscribes the import subjects and joins the router. Throws
    // std::invalid_argument for an empty server list, a bad prefix or an instance
    // id another participant of the bus already has, the bus's
    // own std::regex_error for a pattern it rejects, and std::runtime_error naming
    // the server URLs (passwords and tokens shown as "***") when no server can be
    // reached. Nothing stays registered with the router after a throw.
    explicit NatsBridge(const NatsBridgeOptions& options);
    ~NatsBridge();

    NatsBridge(const NatsBridge&) = delete;
    NatsBridge& operator=(const NatsBridge&) = delete;

    // The bridge's id on the local bus.
    const std::string& getInstanceId() const;

    // Waits until every message queued so far has been handed to the client and
    // the server has acknowledged what the client sent. Returns false when that did
    // not happen within `timeout` (for instance while disconnected).
    bool flush(std::chrono::milliseconds timeout);

    // Counters since construction, as a JSON object:
    //   "sent"        messages handed to NATS,
    //   "received"    messages taken from NATS and published locally,
    //   "dropped"     messages known lost, the sum of "dropped_by_reason":
    //                 "queue_full", "oversized", "publish_failed" (while
    //                 disconnected with a full reconnect buffer, or closed),
    //                 "unencodable" (a value MessagePack cannot hold),
    //                 "undecodable" (bytes from NATS that are no bus message),
    //                 "lost_in_transit" (gaps in a publisher's sequence numbers
    //                 per topic, seen here when a later message arrives),
    //   "errors"      failures reported in the log (every refusal above except
    //                 lost_in_transit, plus the client's asynchronous errors),
    //   "reconnects", "disconnects", "slow_consumer_events",
    //   "connected"   (bool), "queued" (messages waiting for the sender thread).
    nlohmann::json getStats() const;

  private:
    struct TAMBERLINE_LOCAL State;
    std::shared_ptr<State> state;
};

}  // namespace tamberline

// NatsBridge joins this process's bus to a NATS server (or cluster), so that bus
// messages reach other processes and machines. It is a participant of the bus:
// registered with the router under its own instance id, it receives the local
// messages whose topics match its export patterns and hands them to NATS on a
// sender thread of its own, so a publisher never waits for the network; the
// messages it takes from NATS whose topics match its import patterns are decoded
// on an import thread of its own, their senders taken in turn, and published on
// the local bus under its id, so the router never hands them back to it.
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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

// What a NatsBridge connects to and carries; copied by the bridge.
struct NatsBridgeOptions {
    // Server URLs ("nats://[user:password@]host:port", "nats://token@host:port",
    // "tls://..."); each entry may itself be a comma-separated list. User
    // information is percent-decoded, handed to the client apart from the URL and
    // never logged; every URL that carries some must carry the same. A password
    // may hold '/', '@' and ':' as they are; a ',' in a list only when each URL
    // names its scheme, or as "%2C".
    std::vector<std::string> servers{"nats://127.0.0.1:4222"};

    // Transport security. A "tls://" URL, requireTls, a CA file or a client
    // certificate each make the connection TLS or nothing: a server that offers
    // no TLS is refused, for every URL of the list. The server's certificate is
    // verified against tlsCaFile, else against the system's CA store.
    bool requireTls = false;
    std::string tlsCaFile;    // PEM CA certificates
    std::string tlsCertFile;  // PEM client certificate chain (mutual TLS), with tlsKeyFile
    std::string tlsKeyFile;   // its PEM private key

    // Credentials, at most one kind; when set they replace any user information
    // in the URLs. Never logged, never in an exception or the statistics.
    std::string credentialsFile;  // a user JWT and its NKey seed ("*.creds")
    std::string nkeySeedFile;     // a user NKey seed ("SU..."); needs OpenSSL in the build
    std::string user;             // with password
    std::string password;         // with user
    std::string token;            // an authentication token

    // First tokens of every subject, so that several games can share a server.
    std::string subjectPrefix = "tamberline";
    std::vector<std::string> exportPatterns;  // local topics sent to NATS
    std::vector<std::string> importPatterns;  // NATS topics published locally
    // Bus instance id; empty gives "nats-bridge-<n>".
    std::string instanceId;
    // Local messages waiting for the sender thread, by count and by encoded
    // bytes; beyond either they are dropped ("queue_full").
    size_t maxQueuedMessages = 65536;          // by count
    size_t maxQueuedBytes = 64 * 1024 * 1024;  // by encoded bytes
    // Bytes of topic kept per table of per-topic records (the sender's subjects
    // and sequence numbers, and the receiver's last sequence number per
    // publisher and topic); a table beyond it, or beyond 65536 topics, starts
    // over, which the receivers see as publisher restarts, never as losses.
    size_t maxTrackedTopicBytes = 16 * 1024 * 1024;
    // A jump in a publisher's sequence numbers larger than this is taken for a
    // publisher that started over (counted in "sequence_restarts"), not as losses.
    uint64_t maxCountedGap = 1000000;
    // How long the destructor keeps sending what is queued; what is left then is
    // dropped ("unsent_at_close"). The destructor returns within about this plus
    // one second, even when the server has stopped reading.
    std::chrono::milliseconds closeTimeout{2000};
    // A write to the server that blocks this long counts as a lost connection,
    // so a server that stops reading cannot hold the sender thread forever (nor
    // the destructor beyond closeTimeout plus this).
    std::chrono::milliseconds writeDeadline{500};
    // Bytes the client keeps for publishing while it reconnects.
    int reconnectBufferBytes = 8 * 1024 * 1024;
    std::chrono::milliseconds reconnectWait{250};    // pause between reconnect attempts
    std::chrono::milliseconds connectTimeout{2000};  // per server, on the first connect
    // When not empty, the import subscription joins this NATS queue group: each
    // message reaches one bridge of the group, so several processes share work
    // that any one of them may do (answers that depend on no state of theirs).
    std::string queueGroup;
    // Messages from NATS larger than this (their frame's bytes) are refused
    // before decoding ("too_large"); 0 leaves only the server's payload limit.
    size_t maxImportedBytes = 0;
    // Incoming messages the client holds per subscription before it drops them
    // as a slow consumer. Its delivery thread only screens each message (no
    // decoding) and hands it to the import queues below, so this fills only when
    // that cannot keep up.
    int maxPendingMessages = 65536;
    // Messages from NATS waiting for the bridge's import thread, which decodes
    // them and publishes them locally, per origin: one queue per origin, the
    // queues served in turn; beyond this a new message of that origin is
    // dropped ("import_queue_full"). The origin is the NATS reply subject the
    // sender names (a bridge with privateReplyPatterns names its own), or none:
    // a flooding sender loses its own excess, the others wait one turn at most.
    // A sender that names a new reply subject with every message escapes this
    // and is bounded by maxImportQueued only.
    size_t maxImportQueuedPerOrigin = 4096;
    // The same messages over all origins; beyond, a new one is dropped
    // ("import_queue_full") whatever its origin.
    size_t maxImportQueued = 65536;
    // Topics this bridge takes only as answers to its own messages. With any,
    // it subscribes a reply subject of its own, "_reply.<prefix>.<32 random hex
    // digits>", names it as the NATS reply subject of every message it sends,
    // and takes these topics from that subject only, never from their shared
    // subjects: what another publisher forges there does not reach it.
    //
    // Every bridge, with or without them: a message from NATS naming such a
    // reply subject (of this prefix) reaches the local bus with that subject as
    // the payload object's member "reply_to" (replacing one the sender put in);
    // a local message whose payload object holds a "reply_to" of that form is
    // sent to that subject only, and a "reply_to" never crosses NATS itself.
    std::vector<std::string> privateReplyPatterns;
    // An observing bridge (a recorder keeping a whole session) also takes, from
    // every reply subject of this prefix, the answers other bridges' askers get,
    // when their topics match importPatterns. The server's permissions decide
    // whether it may subscribe there. Their sequence numbers are not counted, and
    // such a bridge, which answers nothing, puts no "reply_to" on what it imports.
    bool observePrivateReplies = false;
};

class TAMBERLINE_API NatsBridge {
  public:
    // Connects, subscribes the import subjects and joins the router. Throws
    // std::invalid_argument for an empty server list, a bad prefix, an instance
    // id another participant of the bus already has, more than one kind of
    // credentials, a password without a user, different credentials in the URLs
    // or a client certificate without its key, the bus's
    // own std::regex_error for a pattern it rejects, and std::runtime_error naming
    // the server URLs (passwords and tokens shown as "***") when no server can be
    // reached, a TLS connection cannot be made (the client's reason included), the
    // server refuses the credentials, or a credentials or seed file cannot be
    // read. Nothing stays registered with the router after a throw.
    explicit NatsBridge(const NatsBridgeOptions& options);
    ~NatsBridge();

    NatsBridge(const NatsBridge&) = delete;
    NatsBridge& operator=(const NatsBridge&) = delete;

    // The bridge's id on the local bus.
    const std::string& getInstanceId() const;

    // Claims `role` (letters, digits, '_' and '-') among the bridges of every
    // process on this subject prefix and server: false when another bridge holds
    // it (it answers on "_roles.<prefix>.<role>" within `timeout`; a server with
    // no holder says so at once), else this bridge holds it until destroyed and
    // answers later claims. Of claims made at the same moment exactly one wins:
    // a claimant that finds others claiming waits up to `timeout` for their
    // answers, and the one with the smallest random token takes the role.
    // Throws std::invalid_argument for a bad role name and std::runtime_error
    // when the server cannot be asked.
    bool claimRole(const std::string& role, std::chrono::milliseconds timeout);

    // Waits until every message queued so far has been handed to the client and
    // the server has acknowledged what the client sent. Returns false when that did
    // not happen within `timeout` (for instance while disconnected).
    bool flush(std::chrono::milliseconds timeout);

    // The largest message the server this bridge is connected to takes (its
    // negotiated max_payload), in bytes, frame and all; 0 while no server is
    // connected. After a reconnect it is the new server's.
    int64_t maxPayload() const;

    // Counters since construction, as a JSON object; none wraps (each stops at
    // 2^64 - 1):
    //   "sent"        messages handed to NATS,
    //   "received"    messages taken from NATS and published locally,
    //   "dropped"     messages known lost, the sum of "dropped_by_reason":
    //                 "queue_full", "oversized", "publish_failed" (while
    //                 disconnected with a full reconnect buffer, or closed),
    //                 "unencodable" (a value MessagePack cannot hold),
    //                 "undecodable" (bytes from NATS that are no bus message),
    //                 "too_large" (a message from NATS above maxImportedBytes),
    //                 "invalid_utf8" (a message from NATS holding a string or
    //                 key that is not valid UTF-8, which no reply could quote),
    //                 "mismatched_subject" (a frame whose topic does not travel
    //                 on the subject it came on: a publisher allowed one subject
    //                 cannot reach the importers of another),
    //                 "import_queue_full" (a message from NATS beyond its
    //                 origin's import queue or all of them, see
    //                 maxImportQueuedPerOrigin),
    //                 "publish_denied" (publishes the server refused for want
    //                 of permission; not counted in "sent"),
    //                 "unsent_at_close" (still queued when closeTimeout ran out),
    //                 "lost_in_transit" (gaps in a publisher's sequence numbers
    //                 per topic, seen here when a later message arrives),
    //   "errors"      failures reported in the log (every refusal above except
    //                 lost_in_transit, plus the client's asynchronous errors),
    //   "sequence_restarts" (publishers seen starting their numbers over),
    //   "reconnects", "disconnects", "slow_consumer_events",
    //   "connected"   (bool), "queued" and "queued_bytes" (messages waiting for
    //   the sender thread), "import_queued" (messages from NATS waiting for the
    //   import thread), "tracked_topic_bytes" (the receiver's sequence table).
    nlohmann::json getStats() const;

  private:
    struct TAMBERLINE_LOCAL State;
    std::shared_ptr<State> state;
};

}  // namespace tamberline

// A client of the bridges' wire format on a raw NATS connection, for the tests
// and benchmarks that must see what a bridge hides: who sent each reply and its
// sequence number. It numbers its messages per topic from 1 as a bridge does,
// and names a reply subject of its own ("_reply.<prefix>.<32 hex digits>") on
// each, so that answers come to it alone. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nats/nats.h>
#include <nlohmann/json.hpp>

namespace tamberline::testing {

class NatsWireClient {
  public:
    // One message taken from the reply subject.
    struct Reply {
        uint64_t originProcess = 0;  // the sending process, random per process
        uint64_t originBridge = 0;
        uint64_t sequence = 0;
        std::string topic;
        nlohmann::json data;  // null when the payload was not decoded
        std::string subject;  // the reply subject it came on
        // The server's word that nobody listened to what named this reply
        // subject (nothing else is set then): ask again a little later.
        bool noResponders = false;
    };

    // Connects to `url` and subscribes the reply subject; with `everyAsker`
    // every reply subject of the prefix instead, so that it sees, in the order
    // each sender sent them, the answers to every client (its own messages may
    // then name a new reply subject each, as many clients would). Throws
    // std::runtime_error when the server cannot be reached.
    NatsWireClient(const std::string& url, const std::string& prefix, bool everyAsker = false);
    ~NatsWireClient();
    NatsWireClient(const NatsWireClient&) = delete;
    NatsWireClient& operator=(const NatsWireClient&) = delete;

    // Publishes `data` on `topic`'s subject, naming the reply subject.
    void send(const std::string& topic, const nlohmann::json& data);
    // The same naming `replySubject` instead (see freshReplySubject).
    void send(const std::string& topic, const nlohmann::json& data,
              const std::string& replySubject);
    // A reply subject of the prefix no one has named yet.
    std::string freshReplySubject();
    // `data` on `topic` encoded once, for a flood to send again and again with
    // sendFrame (each time with the next sequence number of its topic).
    std::vector<uint8_t> encode(const std::string& topic, const nlohmann::json& data) const;
    void sendFrame(const std::string& topic, std::vector<uint8_t>& frame,
                   const std::string& replySubject);
    // Whether the server has taken everything sent so far within `timeout`.
    bool flush(std::chrono::milliseconds timeout);
    // The next reply, or nullopt after `timeout`; with `decode` false only its
    // header is read (a benchmark counting large replies).
    std::optional<Reply> next(std::chrono::milliseconds timeout, bool decode = true);
    const std::string& replySubject() const { return reply; }

  private:
    std::string prefix;
    std::string reply;
    uint64_t origin;
    std::mt19937_64 tokens;  // reply subjects, seeded at random
    std::map<std::string, uint64_t> sequences;
    natsConnection* connection = nullptr;
    natsSubscription* replies = nullptr;
};

}  // namespace tamberline::testing

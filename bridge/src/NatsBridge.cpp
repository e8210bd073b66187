#include "tamberline/NatsBridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nats/nats.h>
#include <spdlog/spdlog.h>

#include "BridgeCounters.h"
#include "BridgeSupport.h"
#include "ConnectionSettings.h"
#include "Exporter.h"
#include "Importer.h"
#include "SequenceTracker.h"
#include "WaitableLock.h"
#include "WireFormat.h"
#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/Logging.h"

namespace tamberline {
namespace {

using json = nlohmann::json;
using nats_bridge::Clock;
namespace wire = nats_wire;
namespace parts = nats_bridge;

std::string nextInstanceId() {
    static std::atomic<uint64_t> counter{0};
    return "nats-bridge-" + std::to_string(++counter);
}

// The servers and credentials, refused in the order a reader of the options
// would find the faults: the URLs, the subject prefix, then the credentials.
parts::Endpoints checkedEndpoints(const NatsBridgeOptions& options) {
    parts::Endpoints endpoints = parts::parseEndpoints(options);
    wire::validateSubjectPrefix(options.subjectPrefix);
    parts::applyCredentialOptions(options, endpoints);
    return endpoints;
}

// On standard error, following the log settings; its lines start at info, so
// the debug level of the bus's default settings adds none.
std::shared_ptr<spdlog::logger> bridgeLogger(const std::string& instanceId) {
    return makeComponentLogger("NatsBridge[" + instanceId + "]", spdlog::level::info);
}

}  // namespace

// The bridge as the router and the NATS client see it: it connects, subscribes
// and claims roles, and hands exports to the exporter and arrivals to the
// importer, which count into the shared counters.
struct NatsBridge::State : IIntraIODelivery {
    State(const NatsBridgeOptions& options);

    // IIntraIODelivery: runs on the publisher's thread under the router's lock, so
    // it only encodes and queues.
    void deliverMessage(const std::string& topic, const json& data, bool) override {
        exporter.offer(topic, data);
    }
    const std::string& getInstanceId() const override { return busId; }

    void connect();
    void subscribeImports();
    void shutdown();
    json stats() const;
    void subscribe(const std::string& subject, const std::string& group, natsMsgHandler handler);

    bool claimRole(const std::string& role, std::chrono::milliseconds timeout);
    struct RoleClaim;
    natsStatus askRivals(const std::string& subject, RoleClaim& mine,
                         std::chrono::milliseconds timeout, std::string& heldBy);
    static void onRoleQuery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure);
    static void onSubscriptionComplete(void* closure);
    static void onDisconnected(natsConnection*, void* closure);
    static void onReconnected(natsConnection* nc, void* closure);
    static void onClosed(natsConnection*, void* closure);
    static void onError(natsConnection*, natsSubscription*, natsStatus status, void* closure);

    // Fixed at construction.
    const NatsBridgeOptions options;
    const std::string busId;
    const parts::Endpoints endpoints;
    const std::string& shownServers;  // redacted
    const uint64_t bridgeId;
    const std::string replyNamespace;  // "_reply.<prefix>."
    const std::string replySubject;    // this bridge's own; empty without reply patterns
    std::shared_ptr<spdlog::logger> logger;
    parts::BridgeCounters counters;
    parts::SequenceTracker sequences;
    parts::Importer importer;
    parts::Exporter exporter;
    natsConnection* connection = nullptr;

    // The subscriptions, and the connection's and subscriptions' teardown notices.
    parts::WaitableMutex lifecycleMutex;
    std::condition_variable lifecycleChanged;
    std::vector<natsSubscription*> subscriptions TAMBERLINE_GUARDED_BY(lifecycleMutex);
    bool closed TAMBERLINE_GUARDED_BY(lifecycleMutex) = false;
    size_t completedSubscriptions TAMBERLINE_GUARDED_BY(lifecycleMutex) = 0;
    // The roles claimed, held or not: their subscriptions' closures.
    std::vector<std::unique_ptr<RoleClaim>> claims TAMBERLINE_GUARDED_BY(lifecycleMutex);
    std::atomic<bool> closing{false};
};

NatsBridge::State::State(const NatsBridgeOptions& opts)
    : options(opts),
      busId(opts.instanceId.empty() ? nextInstanceId() : opts.instanceId),
      endpoints(checkedEndpoints(opts)),
      shownServers(endpoints.shown),
      bridgeId(parts::randomId()),
      replyNamespace("_reply." + opts.subjectPrefix + "."),
      // Random, so that no other client can guess it and subscribe to it.
      replySubject(opts.privateReplyPatterns.empty()
                       ? std::string()
                       : replyNamespace + parts::hex64(parts::randomId()) +
                             parts::hex64(parts::randomId())),
      logger(bridgeLogger(busId)),
      counters(*logger),
      sequences(opts.maxTrackedTopicBytes, opts.maxCountedGap),
      importer(options, busId, replyNamespace, replySubject, counters, sequences),
      exporter(options, counters, bridgeId, replyNamespace, replySubject) {
    importer.takeReplyPatterns();
}

// ------------------------------------------------------------------ connection

void NatsBridge::State::connect() {
    connection = parts::openConnection(
        options, endpoints, busId,
        parts::ClientCallbacks{onDisconnected, onReconnected, onClosed, onError, this}, *logger);
    counters.connected = true;
    logger->info("connected to {} (subject prefix '{}')", shownServers, options.subjectPrefix);
    logger->info(
        "limits: export queue {} messages or {} bytes, {} topic bytes per table, sequence "
        "jumps above {} count as restarts, close within {} ms, write deadline {} ms, imports "
        "up to {}",
        options.maxQueuedMessages, options.maxQueuedBytes, options.maxTrackedTopicBytes,
        options.maxCountedGap, options.closeTimeout.count(), options.writeDeadline.count(),
        options.maxImportedBytes > 0 ? std::to_string(options.maxImportedBytes) + " bytes"
                                     : std::string("the server's payload limit"));
}

void NatsBridge::State::subscribeImports() {
    const std::string subject = wire::importSubject(options.subjectPrefix, options.importPatterns);
    if (!subject.empty() || !replySubject.empty() || options.observePrivateReplies) {
        importer.start();  // before the first message can arrive
    }
    if (!subject.empty()) {
        subscribe(subject, options.queueGroup, parts::Importer::onMessage);
    }
    if (!replySubject.empty()) {
        subscribe(replySubject, "", parts::Importer::onPrivateReply);
    }
    if (options.observePrivateReplies) {
        subscribe(replyNamespace + ">", "", parts::Importer::onObservedReply);
    }
    if (subject.empty() && replySubject.empty() && !options.observePrivateReplies) {
        return;
    }
    // The server knows the subscriptions once this returns, so nothing sent
    // after construction is missed for want of interest.
    const natsStatus status = natsConnection_FlushTimeout(connection, 5000);
    if (status != NATS_OK) {
        throw std::runtime_error(std::string("NatsBridge: subscription not confirmed: ") +
                                 natsStatus_GetText(status));
    }
}

// The importer's handlers get the importer as their closure; the completion
// notice comes to this state.
void NatsBridge::State::subscribe(const std::string& subject, const std::string& group,
                                  natsMsgHandler handler) {
    natsSubscription* subscription = nullptr;
    natsStatus status =
        group.empty() ? natsConnection_Subscribe(&subscription, connection, subject.c_str(),
                                                 handler, &importer)
                      : natsConnection_QueueSubscribe(&subscription, connection, subject.c_str(),
                                                      group.c_str(), handler, &importer);
    if (status == NATS_OK) {
        parts::WaitableLock lock(lifecycleMutex);
        subscriptions.push_back(subscription);
        status = natsSubscription_SetOnCompleteCB(subscription, onSubscriptionComplete, this);
    }
    if (status != NATS_OK) {
        throw std::runtime_error("NatsBridge: cannot subscribe to '" + subject +
                                 "': " + natsStatus_GetText(status));
    }
    logger->debug("importing subject '{}'", subject);
}

void NatsBridge::State::onSubscriptionComplete(void* closure) {
    auto* self = static_cast<State*>(closure);
    parts::WaitableLock lock(self->lifecycleMutex);
    ++self->completedSubscriptions;
    self->lifecycleChanged.notify_all();
}

// A role is claimed in two steps. First the bridge asks whether anyone holds
// it; an answer (from a holder, or from a claimant that is further along)
// ends the claim. Then it subscribes to the role's subject and asks again,
// naming a random token, and collects the answers until `timeout`: a holder
// answers "held", another claimant its own token, and each claimant notes the
// tokens it is asked with. Of two claimants at least one asks after the
// other's subscription stands, so that one hears of the other and answers it:
// each knows the other, and the smaller token takes the role. A query that
// comes once a claimant has decided finds it holding or gone.
struct NatsBridge::State::RoleClaim {
    State* state = nullptr;
    std::string token;  // 16 hex digits, so that text order is number order
    natsSubscription* subscription = nullptr;
    details::Mutex mutex;
    bool held TAMBERLINE_GUARDED_BY(mutex) = false;
    // "<token> <bus id>" of each other claimant heard of while claiming.
    std::vector<std::string> rivals TAMBERLINE_GUARDED_BY(mutex);
};

namespace {

constexpr const char* kClaimQuery = "claim ";
constexpr const char* kHeldAnswer = "held ";

std::string messageText(natsMsg* msg) {
    return std::string(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)));
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

bool NatsBridge::State::claimRole(const std::string& role, std::chrono::milliseconds timeout) {
    if (role.empty() || !std::all_of(role.begin(), role.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '-';
        })) {
        throw std::invalid_argument("NatsBridge: a role is letters, digits, '_' and '-', not '" +
                                    parts::shortTopic(role) + "'");
    }
    const std::string subject = "_roles." + options.subjectPrefix + "." + role;
    natsMsg* reply = nullptr;
    natsStatus status =
        natsConnection_Request(&reply, connection, subject.c_str(), "", 0, timeout.count());
    if (status == NATS_OK) {
        logger->warn("role '{}' is held by '{}'", role, parts::shortTopic(messageText(reply)));
        natsMsg_Destroy(reply);
        return false;
    }
    if (status != NATS_NO_RESPONDERS && status != NATS_TIMEOUT) {
        throw std::runtime_error("NatsBridge: cannot ask for role '" + role +
                                 "': " + parts::lastClientError(status));
    }
    auto claim = std::make_unique<RoleClaim>();
    claim->state = this;
    claim->token = parts::hex64(parts::randomId());
    RoleClaim& mine = *claim;
    status = natsConnection_Subscribe(&mine.subscription, connection, subject.c_str(), onRoleQuery,
                                      &mine);
    if (status == NATS_OK) {
        {
            parts::WaitableLock lock(lifecycleMutex);
            subscriptions.push_back(mine.subscription);
            claims.push_back(std::move(claim));
        }
        status = natsSubscription_SetOnCompleteCB(mine.subscription, onSubscriptionComplete, this);
    }
    if (status == NATS_OK) {
        status = natsConnection_FlushTimeout(connection, 5000);
    }
    std::string heldBy;
    if (status == NATS_OK) {
        status = askRivals(subject, mine, timeout, heldBy);
    }
    if (status != NATS_OK) {
        throw std::runtime_error("NatsBridge: cannot hold role '" + role +
                                 "': " + natsStatus_GetText(status));
    }
    {
        details::LockGuard<details::Mutex> lock(mine.mutex);
        for (const std::string& rival : mine.rivals) {
            if (heldBy.empty() && rival.compare(0, mine.token.size(), mine.token) < 0) {
                heldBy = rival.substr(rival.find(' ') + 1);
            }
        }
        mine.held = heldBy.empty();
    }
    if (!heldBy.empty()) {
        natsSubscription_Unsubscribe(mine.subscription);
        logger->warn("role '{}' is held by '{}'", role, parts::shortTopic(heldBy));
        return false;
    }
    logger->info("holds role '{}' on prefix '{}'", role, options.subjectPrefix);
    return true;
}

// Asks the other subscribers of the role with this claim's token and takes
// their answers until `timeout`, or until the server says no one else listens.
// `heldBy` names a holder, or a claimant with a smaller token.
natsStatus NatsBridge::State::askRivals(const std::string& subject, RoleClaim& mine,
                                        std::chrono::milliseconds timeout, std::string& heldBy) {
    char* inbox = nullptr;
    natsSubscription* answers = nullptr;
    natsStatus status = natsInbox_Create(&inbox);
    if (status == NATS_OK) {
        status = natsConnection_SubscribeSync(&answers, connection, inbox);
    }
    const std::string query = kClaimQuery + mine.token + " " + busId;
    if (status == NATS_OK) {
        status =
            natsConnection_PublishRequestString(connection, subject.c_str(), inbox, query.c_str());
    }
    // Asked once more halfway: on a cluster a rival's interest reaches this
    // server later than it reached its own, so two claimants asking at the same
    // moment may each miss the other's first question; the second one crosses.
    const auto start = Clock::now();
    const auto deadline = start + timeout;
    const auto askAgainAt = start + timeout / 2;
    bool askedAgain = false;
    while (status == NATS_OK) {
        const auto now = Clock::now();
        if (!askedAgain && now >= askAgainAt) {
            askedAgain = true;
            status = natsConnection_PublishRequestString(connection, subject.c_str(), inbox,
                                                         query.c_str());
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              (askedAgain ? deadline : askAgainAt) - now)
                              .count();
        natsMsg* answer = nullptr;
        const natsStatus next =
            left <= 0 ? NATS_TIMEOUT : natsSubscription_NextMsg(&answer, answers, left);
        if (next == NATS_TIMEOUT && !askedAgain) {
            continue;
        }
        if (next != NATS_OK) {
            break;
        }
        if (natsMsg_IsNoResponders(answer)) {
            natsMsg_Destroy(answer);
            break;
        }
        const std::string text = messageText(answer);
        natsMsg_Destroy(answer);
        if (startsWith(text, kHeldAnswer)) {
            heldBy = text.substr(std::string(kHeldAnswer).size());
        } else if (startsWith(text, kClaimQuery)) {
            details::LockGuard<details::Mutex> lock(mine.mutex);
            mine.rivals.push_back(text.substr(std::string(kClaimQuery).size()));
        }
    }
    natsSubscription_Destroy(answers);
    natsInbox_Destroy(inbox);
    return status;
}

void NatsBridge::State::onRoleQuery(natsConnection* nc, natsSubscription*, natsMsg* msg,
                                    void* closure) {
    auto& claim = *static_cast<RoleClaim*>(closure);
    const char* reply = natsMsg_GetReply(msg);
    const std::string replyTo = reply == nullptr ? "" : reply;
    const std::string query = messageText(msg);
    natsMsg_Destroy(msg);
    if (replyTo.empty()) {
        return;
    }
    const std::string& busId = claim.state->busId;
    std::string answer = busId;  // to "is it held?"
    if (startsWith(query, kClaimQuery)) {
        details::LockGuard<details::Mutex> lock(claim.mutex);
        if (claim.held) {
            answer = kHeldAnswer + busId;
        } else {
            claim.rivals.push_back(query.substr(std::string(kClaimQuery).size()));
            answer = kClaimQuery + claim.token + " " + busId;
        }
    }
    natsConnection_PublishString(nc, replyTo.c_str(), answer.c_str());
}

void NatsBridge::State::onDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    self->counters.connected = false;
    if (self->closing) {
        return;  // our own close, not a lost connection
    }
    self->counters.disconnects.fetch_add(1);
    self->logger->warn("disconnected from NATS; reconnecting (servers {})", self->shownServers);
}

void NatsBridge::State::onReconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<State*>(closure);
    self->counters.connected = true;
    self->counters.reconnects.fetch_add(1);
    char url[512] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    self->logger->info("reconnected to {}", wire::redactUrl(url));
}

void NatsBridge::State::onClosed(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    self->counters.connected = false;
    parts::WaitableLock lock(self->lifecycleMutex);
    self->closed = true;
    self->lifecycleChanged.notify_all();
}

void NatsBridge::State::onError(natsConnection* nc, natsSubscription*, natsStatus status,
                                void* closure) {
    auto* self = static_cast<State*>(closure);
    parts::BridgeCounters& counters = self->counters;
    if (status == NATS_SLOW_CONSUMER) {
        // The client drops what does not fit; those messages show up as
        // sequence gaps, so only the event is counted here.
        counters.slowConsumerEvents.fetch_add(1);
    }
    const char* lastError = nullptr;
    natsConnection_GetLastError(nc, &lastError);
    const std::string detail = lastError == nullptr ? "" : lastError;
    // The server answers each publish it does not permit with one error, after
    // the client counted the message sent; it is taken back out of "sent".
    if (status == NATS_NOT_PERMITTED && detail.find("Publish") != std::string::npos) {
        counters.refuse(counters.publishDenied, counters.deniedLog,
                        [&] { return "the server denied a publish: " + detail; });
        return;
    }
    counters.refuse(counters.errors, counters.asyncLog, [&] {
        return std::string("NATS client reported: ") + natsStatus_GetText(status) +
               (detail.empty() ? "" : " (" + detail + ")");
    });
}

json NatsBridge::State::stats() const {
    parts::Backlog backlog;
    exporter.noteBacklog(backlog);
    backlog.importQueued = importer.queued();
    backlog.trackedTopicBytes = sequences.trackedBytes();
    return counters.stats(backlog);
}

// ------------------------------------------------------------------- teardown

void NatsBridge::State::shutdown() {
    const auto deadline = Clock::now() + options.closeTimeout;
    exporter.stop(deadline);
    if (connection == nullptr) {
        importer.stop();
        return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0 && counters.connected) {
        natsConnection_FlushTimeout(connection, left);
    }
    {
        parts::WaitableLock lock(lifecycleMutex);
        for (natsSubscription* subscription : subscriptions) {
            natsSubscription_Unsubscribe(subscription);
        }
    }
    closing = true;
    natsConnection_Close(connection);
    // The client calls back on threads of its own; this state must outlive the
    // last of those calls.
    std::vector<natsSubscription*> leaving;
    {
        parts::WaitableLock lock(lifecycleMutex);
        lifecycleChanged.wait_for(
            lock.forWaiting(), std::chrono::seconds(5), [&]() TAMBERLINE_REQUIRES(lifecycleMutex) {
                return closed && completedSubscriptions == subscriptions.size();
            });
        leaving = subscriptions;
    }
    importer.stop();
    for (natsSubscription* subscription : leaving) {
        natsSubscription_Destroy(subscription);
    }
    natsConnection_Destroy(connection);
    connection = nullptr;
    logger->info("closed; {}", stats().dump());
}

// --------------------------------------------------------------------- facade

NatsBridge::NatsBridge(const NatsBridgeOptions& options) : state(std::make_shared<State>(options)) {
    // The router would silently hand an existing endpoint's id over to the bridge.
    const std::vector<std::string> ids = IntraIOManager::getInstance().getInstanceIds();
    if (std::find(ids.begin(), ids.end(), state->busId) != ids.end()) {
        throw std::invalid_argument("NatsBridge: bus instance id '" + state->busId +
                                    "' is already in use");
    }
    bool registered = false;
    try {
        state->connect();
        state->subscribeImports();
        state->exporter.start(state->connection);
        IntraIOManager& router = IntraIOManager::getInstance();
        router.registerInstance(state->busId, state);
        registered = true;
        for (const std::string& pattern : options.exportPatterns) {
            router.registerSubscription(state->busId, pattern, false);
        }
    } catch (...) {
        if (registered && !IntraIOManager::hasBeenDestroyed()) {
            IntraIOManager::getInstance().removeInstance(state->busId);
        }
        state->shutdown();
        throw;
    }
}

NatsBridge::~NatsBridge() {
    // Leaving the router first: once removeInstance returns no delivery is under
    // way, and none can start.
    if (!IntraIOManager::hasBeenDestroyed()) {
        IntraIOManager::getInstance().removeInstance(state->busId);
    }
    state->shutdown();
}

const std::string& NatsBridge::getInstanceId() const {
    return state->busId;
}

bool NatsBridge::claimRole(const std::string& role, std::chrono::milliseconds timeout) {
    return state->claimRole(role, timeout);
}

bool NatsBridge::flush(std::chrono::milliseconds timeout) {
    return state->exporter.flush(timeout);
}

int64_t NatsBridge::maxPayload() const {
    return state->counters.connected ? natsConnection_GetMaxPayload(state->connection) : 0;
}

json NatsBridge::getStats() const {
    return state->stats();
}

}  // namespace tamberline

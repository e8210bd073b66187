#include "tamberline/NatsBridge.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include <nats/nats.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "ImportIntake.h"
#include "NKey.h"
#include "WireFormat.h"
#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace wire = nats_wire;

// Channels and sequence records are kept per topic; a game with more distinct
// topics than this restarts its sequences instead of growing without bound.
constexpr size_t kMaxTrackedTopics = 65536;

// Adds without wrapping: a counter that reaches 2^64 - 1 stays there.
void addSaturating(std::atomic<uint64_t>& counter, uint64_t amount) {
    if (amount == 0) {
        return;
    }
    uint64_t now = counter.load(std::memory_order_relaxed);
    while (!counter.compare_exchange_weak(
        now, now > UINT64_MAX - amount ? UINT64_MAX : now + amount, std::memory_order_relaxed)) {
    }
}

uint64_t saturatingSum(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

uint64_t randomId() {
    std::random_device device;
    std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^
                              static_cast<uint64_t>(Clock::now().time_since_epoch().count()));
    uint64_t id = 0;
    while (id == 0) {
        id = generator();
    }
    return id;
}

// Identifies this process on the wire: a bridge drops what any bridge of its own
// process sent, so two bridges of one process never hand a message back in.
uint64_t processOrigin() {
    static const uint64_t origin = randomId();
    return origin;
}

// Set while a bridge publishes an imported message on the local bus, so that no
// bridge of this process sends it out again: a message crosses NATS at most once.
thread_local bool importingOnThisThread = false;

// The router calls a participant once per matching route, so a topic matching
// two export patterns arrives twice within one routing walk, with the same topic
// and value objects. The walk is remembered here so that it is exported once.
struct RoutingWalk {
    const void* bridge = nullptr;
    const std::string* topic = nullptr;
    const nlohmann::json* data = nullptr;
    size_t repeatsLeft = 0;
};
thread_local RoutingWalk currentWalk;

std::string nextInstanceId() {
    static std::atomic<uint64_t> counter{0};
    return "nats-bridge-" + std::to_string(++counter);
}

// The bridge's servers and credentials: the URLs without their user
// information, and the one set of credentials the options or the URLs give.
struct Endpoints {
    std::vector<std::string> addresses;
    std::string shown;  // redacted, for log lines and exceptions
    bool anyTls = false;
    std::string user, password, token;
};

Endpoints parseEndpoints(const NatsBridgeOptions& options) {
    Endpoints endpoints;
    bool fromUrls = false;
    for (const std::string& url : wire::splitServerList(options.servers)) {
        const wire::ServerUrl parsed = wire::parseServerUrl(url);
        endpoints.addresses.push_back(parsed.address);
        endpoints.shown += (endpoints.shown.empty() ? "" : ", ") + parsed.shown;
        endpoints.anyTls = endpoints.anyTls || parsed.tls;
        if (parsed.shown == parsed.address) {
            continue;
        }
        const bool same = endpoints.user == parsed.user && endpoints.password == parsed.password &&
                          endpoints.token == parsed.token;
        if (fromUrls && !same) {
            throw std::invalid_argument(
                "NatsBridge: the server URLs carry different credentials (" + endpoints.shown +
                ")");
        }
        fromUrls = true;
        endpoints.user = parsed.user;
        endpoints.password = parsed.password;
        endpoints.token = parsed.token;
    }
    if (endpoints.addresses.empty()) {
        throw std::invalid_argument("NatsBridge needs at least one server URL");
    }
    return endpoints;
}

// Refuses options that cannot mean one thing; the credentials of the options
// replace those of the URLs.
void applyCredentialOptions(const NatsBridgeOptions& options, Endpoints& endpoints) {
    const int kinds = (options.user.empty() && options.password.empty() ? 0 : 1) +
                      (options.token.empty() ? 0 : 1) + (options.credentialsFile.empty() ? 0 : 1) +
                      (options.nkeySeedFile.empty() ? 0 : 1);
    if (kinds > 1) {
        throw std::invalid_argument(
            "NatsBridge: give one kind of credentials: a user and password, a token, a "
            "credentials file or an NKey seed file");
    }
    if (options.user.empty() && !options.password.empty()) {
        throw std::invalid_argument("NatsBridge: a password needs a user name");
    }
    if (options.tlsCertFile.empty() != options.tlsKeyFile.empty()) {
        throw std::invalid_argument(
            "NatsBridge: a client certificate needs its key file, and a key its certificate");
    }
    if (kinds == 1) {
        endpoints.user = options.user;
        endpoints.password = options.password;
        endpoints.token = options.token;
    }
}

std::shared_ptr<spdlog::logger> bridgeLogger(const std::string& instanceId) {
    // One sink for every bridge of the process; standard error keeps the
    // programs' standard output for their results.
    static const auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    return std::make_shared<spdlog::logger>("NatsBridge[" + instanceId + "]", sink);
}

// At most one log line per second for a repeated failure, with the count of the
// ones it stands for: a flood of drops is counted in full but logged modestly.
// The line's text is made only when it is written, so a suppressed event costs
// the thread it happens on (often a publisher's) no formatting.
class ThrottledLog {
  public:
    template <typename MakeText>
    void warn(spdlog::logger& logger, const MakeText& makeText) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = Clock::now();
        if (logged && now - last < std::chrono::seconds(1)) {
            ++suppressed;
            return;
        }
        const std::string text = makeText();
        if (suppressed > 0) {
            logger.warn("{} ({} more such events since the last report)", text, suppressed);
        } else {
            logger.warn("{}", text);
        }
        logged = true;
        last = now;
        suppressed = 0;
    }

  private:
    std::mutex mutex;
    Clock::time_point last;   // guarded by mutex
    uint64_t suppressed = 0;  // guarded by mutex
    bool logged = false;      // guarded by mutex
};

std::string shortTopic(std::string_view topic) {
    constexpr size_t kShown = 64;
    std::string shown;
    for (const char ch : topic.substr(0, kShown)) {
        const auto c = static_cast<unsigned char>(ch);
        shown += (c < 0x20 || c == 0x7F) ? '?' : ch;
    }
    return topic.size() > kShown ? shown + "..." : shown;
}

struct Outgoing {
    std::string topic;
    std::vector<uint8_t> frame;
    std::string replySubject;  // when not empty, the only subject it goes to

    // What the message holds in memory while it waits, for the queue's byte bound.
    size_t bytes() const {
        return sizeof(Outgoing) + topic.size() + frame.size() + replySubject.size();
    }
};

constexpr const char* kReplyToKey = "reply_to";
constexpr size_t kReplyTokenDigits = 32;

std::string hex64(uint64_t value) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(value));
    return digits;
}

// "_reply.<prefix>.", then the random hex token of one bridge.
bool isReplySubject(std::string_view subject, const std::string& replyNamespace) {
    if (subject.size() != replyNamespace.size() + kReplyTokenDigits ||
        subject.compare(0, replyNamespace.size(), replyNamespace) != 0) {
        return false;
    }
    return std::all_of(subject.begin() + static_cast<std::ptrdiff_t>(replyNamespace.size()),
                       subject.end(),
                       [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)) != 0; });
}

// Per topic on the sender thread: its subject, computed once, and the sequence
// number of the last message NATS accepted.
struct Channel {
    std::string subject;
    uint64_t sequence = 0;
};

struct MessageDestroyer {
    void operator()(natsMsg* msg) const { natsMsg_Destroy(msg); }
};
// A message taken from the client, handed back to it when dropped.
using MessageHandle = std::unique_ptr<natsMsg, MessageDestroyer>;

// Messages decoded per turn of the import thread.
constexpr size_t kImportBatch = 128;
// Imported messages go back to the client this many at a time, or once no
// message has come for a millisecond: the client frees them on a collector
// thread of its own, which a returned message wakes when it was idle, so
// returning them one by one (or a few whenever the import thread catches up)
// costs a wake-up per message under load.
constexpr size_t kReturnedTogether = 1024;
constexpr std::chrono::microseconds kReturnWhenIdleAfter{1000};

// The client's own account of the last failure on this thread, when it has one.
std::string lastClientError(natsStatus status) {
    natsStatus last = NATS_OK;
    const char* lastError = nats_GetLastError(&last);
    std::string detail = lastError == nullptr ? "" : lastError;
    // The client starts its text with the source position it failed at.
    const size_t position = detail.rfind("): ", detail.find(' '));
    if (!detail.empty() && detail.front() == '(' && position != std::string::npos) {
        detail.erase(0, position + 3);
    }
    std::string text = natsStatus_GetText(status);
    if (!detail.empty() && detail != text) {
        text += " (" + detail + ")";
    }
    return text;
}

}  // namespace

struct NatsBridge::State : IIntraIODelivery {
    State(const NatsBridgeOptions& options);

    // IIntraIODelivery: runs on the publisher's thread under the router's lock, so
    // it only encodes and queues.
    void deliverMessage(const std::string& topic, const json& data, bool isLowFreq) override;
    const std::string& getInstanceId() const override { return busId; }

    void configureSecurity(natsOptions* natsOpts) const;
    void connect();
    natsStatus connectSigningAgain(natsOptions* natsOpts);
    void subscribeImports();
    void startSender();
    void shutdown();
    bool flush(std::chrono::milliseconds timeout);
    json stats() const;

    void sendLoop();
    bool pastCloseDeadline() const;
    void publishOne(Outgoing& message, int64_t payloadLimit);
    Channel& channelFor(const Outgoing& message);
    Channel& channelKeyed(const std::string& key, const Outgoing& message);
    void subscribe(const std::string& subject, const std::string& group, natsMsgHandler handler);
    // How a message from NATS came: on its topic's shared subject, on this
    // bridge's own reply subject, or on another bridge's reply subject, which an
    // observing bridge (a recorder) takes too.
    enum class Arrival { Shared, OwnReply, ObservedReply };
    // A message from NATS the delivery thread has screened, waiting in the intake.
    struct Arrived {
        MessageHandle msg;
        Arrival arrival = Arrival::Shared;
    };
    void startImporter();
    void stopImporter();
    void importLoop();
    // On the client's delivery thread: screens the message and queues it for the
    // import thread under its origin, or refuses it.
    void admit(natsMsg* msg, Arrival arrival);
    // The cheap checks, which need no decoding: whether the frame is for this
    // bridge, travels on its topic's subject and fits; notes its sequence number.
    bool screen(const natsMsg* msg, Arrival arrival);
    // On the import thread: decodes the payload and publishes it on the bus.
    void importScreened(const Arrived& message);
    bool matchesImport(std::string_view topic, Arrival arrival) const;
    void takeReplySubject(json& data, const char* replySubject) const;
    void noteSequence(const wire::FrameHeader& header);
    bool repeatOfThisWalk(const std::string& topic, const json& data);
    // Counts the refusal (and an error) and logs makeText(), throttled.
    template <typename MakeText>
    void refuse(std::atomic<uint64_t>& counter, ThrottledLog& log, const MakeText& makeText);

    bool claimRole(const std::string& role, std::chrono::milliseconds timeout);
    static void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
    static void onPrivateReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
    static void onObservedReply(natsConnection*, natsSubscription*, natsMsg* msg, void* closure);
    static void importReply(natsMsg* msg, void* closure, Arrival arrival);
    static void onRoleQuery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure);
    static void onSubscriptionComplete(void* closure);
    static void onDisconnected(natsConnection*, void* closure);
    static void onReconnected(natsConnection* nc, void* closure);
    static void onClosed(natsConnection*, void* closure);
    static void onError(natsConnection*, natsSubscription*, natsStatus status, void* closure);

    // Fixed at construction.
    const NatsBridgeOptions options;
    const std::string busId;
    Endpoints endpoints;              // fixed after construction
    const std::string& shownServers;  // redacted
    const uint64_t bridgeId;
    std::vector<TopicPattern> importPatterns;
    std::vector<TopicPattern> exportPatterns;
    std::vector<TopicPattern> replyPatterns;
    const std::string replyNamespace;  // "_reply.<prefix>."
    std::string replySubject;          // this bridge's own; empty without replyPatterns
    std::shared_ptr<spdlog::logger> logger;
    natsConnection* connection = nullptr;
    std::vector<natsSubscription*> subscriptions;  // guarded by lifecycleMutex once running

    // Export queue; the sender thread is its only consumer.
    mutable std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<Outgoing> queue;  // guarded by queueMutex
    size_t queuedBytes = 0;      // guarded by queueMutex
    bool senderBusy = false;     // guarded by queueMutex
    bool senderWaiting = false;  // guarded by queueMutex
    bool stopping = false;       // guarded by queueMutex
    std::thread sender;
    // Set once by shutdown: the sender drops what it has not sent by closeDeadline.
    Clock::time_point closeDeadline;  // written before closeRequested is set
    std::atomic<bool> closeRequested{false};
    std::unordered_map<std::string, Channel> channels;  // sender thread only
    size_t channelBytes = 0;                            // sender thread only

    // Messages from NATS, screened, waiting for the import thread by origin.
    nats_wire::ImportIntake<Arrived> intake;
    std::thread importer;

    // Last sequence number seen per (publishing bridge, topic).
    mutable std::mutex sequenceMutex;
    std::unordered_map<std::string, uint64_t> lastSequence;  // guarded by sequenceMutex
    size_t sequenceBytes = 0;                                // guarded by sequenceMutex

    // Connection and subscription teardown notices.
    std::mutex lifecycleMutex;
    std::condition_variable lifecycleChanged;
    bool closed = false;                // guarded by lifecycleMutex
    size_t completedSubscriptions = 0;  // guarded by lifecycleMutex

    std::atomic<uint64_t> sent{0}, received{0}, errors{0}, reconnects{0}, disconnects{0};
    std::atomic<uint64_t> queueFull{0}, oversized{0}, publishFailed{0}, unencodable{0};
    std::atomic<uint64_t> undecodable{0}, invalidUtf8{0}, mismatchedSubject{0}, publishDenied{0};
    std::atomic<uint64_t> tooLarge{0}, importQueueFull{0};
    std::atomic<uint64_t> unsentAtClose{0}, sequenceRestarts{0};
    std::atomic<uint64_t> lostInTransit{0}, slowConsumerEvents{0};
    std::atomic<bool> connected{false};
    std::atomic<bool> closing{false};
    ThrottledLog queueLog, oversizeLog, publishLog, decodeLog, lossLog, asyncLog, subjectLog;
    ThrottledLog deniedLog, restartLog, intakeLog;
};

NatsBridge::State::State(const NatsBridgeOptions& opts)
    : options(opts),
      busId(opts.instanceId.empty() ? nextInstanceId() : opts.instanceId),
      endpoints(parseEndpoints(opts)),
      shownServers(endpoints.shown),
      bridgeId(randomId()),
      replyNamespace("_reply." + opts.subjectPrefix + "."),
      logger(bridgeLogger(busId)),
      intake(opts.maxImportQueuedPerOrigin, opts.maxImportQueued) {
    wire::validateSubjectPrefix(options.subjectPrefix);
    applyCredentialOptions(options, endpoints);
    for (const std::string& pattern : options.importPatterns) {
        importPatterns.emplace_back(pattern);
    }
    for (const std::string& pattern : options.exportPatterns) {
        exportPatterns.emplace_back(pattern);  // refuses a bad pattern before connecting
    }
    for (const std::string& pattern : options.privateReplyPatterns) {
        replyPatterns.emplace_back(pattern);
    }
    if (!replyPatterns.empty()) {
        // Random, so that no other client can guess it and subscribe to it.
        replySubject = replyNamespace + hex64(randomId()) + hex64(randomId());
    }
}

// ------------------------------------------------------------------ connection

// Security options on top of the connection's: TLS whenever anything asks for
// it, and the one kind of credentials there is. Throws std::runtime_error naming
// the setting (never a secret) the client refused.
void NatsBridge::State::configureSecurity(natsOptions* natsOpts) const {
    const auto require = [](natsStatus status, const std::string& what) {
        if (status != NATS_OK) {
            throw std::runtime_error("cannot use " + what + ": " + lastClientError(status));
        }
    };
    const bool tls = options.requireTls || endpoints.anyTls || !options.tlsCaFile.empty() ||
                     !options.tlsCertFile.empty();
    require(natsOptions_SetSecure(natsOpts, tls), "TLS");
    if (!options.tlsCaFile.empty()) {
        require(natsOptions_LoadCATrustedCertificates(natsOpts, options.tlsCaFile.c_str()),
                "the TLS CA file '" + options.tlsCaFile + "'");
    }
    if (!options.tlsCertFile.empty()) {
        require(natsOptions_LoadCertificatesChain(natsOpts, options.tlsCertFile.c_str(),
                                                  options.tlsKeyFile.c_str()),
                "the client certificate '" + options.tlsCertFile + "' and key '" +
                    options.tlsKeyFile + "'");
    }
    if (!endpoints.user.empty()) {
        require(
            natsOptions_SetUserInfo(natsOpts, endpoints.user.c_str(), endpoints.password.c_str()),
            "the user name and password");
    } else if (!endpoints.token.empty()) {
        require(natsOptions_SetToken(natsOpts, endpoints.token.c_str()), "the token");
    } else if (!options.credentialsFile.empty()) {
        require(natsOptions_SetUserCredentialsFromFiles(natsOpts, options.credentialsFile.c_str(),
                                                        nullptr),
                "the credentials file '" + options.credentialsFile + "'");
    } else if (!options.nkeySeedFile.empty()) {
        const std::string publicKey =
            wire::userPublicKeyFromSeed(wire::readUserSeedFile(options.nkeySeedFile));
        require(
            natsOptions_SetNKeyFromSeed(natsOpts, publicKey.c_str(), options.nkeySeedFile.c_str()),
            "the NKey seed file '" + options.nkeySeedFile + "'");
    }
}

// A credentials file or an NKey seed answers the server's nonce with an
// Ed25519 signature. The NATS C client (3.4 at least) leaves a signature whose
// first byte is zero out of its CONNECT, taking it for an empty string, so the
// server refuses about one connection in 256 with good credentials. Each
// attempt gets a new nonce, so a few attempts make that refusal vanishingly
// rare (2^-24), while wrong credentials are still refused, as quickly.
natsStatus NatsBridge::State::connectSigningAgain(natsOptions* natsOpts) {
    const bool signsNonce = !options.credentialsFile.empty() || !options.nkeySeedFile.empty();
    const int attempts = signsNonce ? 3 : 1;
    natsStatus status = NATS_OK;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        status = natsConnection_Connect(&connection, natsOpts);
        if (status != NATS_CONNECTION_AUTH_FAILED || attempt == attempts) {
            break;
        }
        logger->debug("refused by the server (attempt {} of {}); signing a new nonce", attempt,
                      attempts);
    }
    return status;
}

void NatsBridge::State::connect() {
    natsOptions* natsOpts = nullptr;
    std::vector<const char*> urls;
    for (const std::string& url : endpoints.addresses) {
        urls.push_back(url.c_str());
    }
    natsStatus status = natsOptions_Create(&natsOpts);
    const auto configure = [&](natsStatus next) {
        if (status == NATS_OK) {
            status = next;
        }
    };
    try {
        if (status == NATS_OK) {
            configure(natsOptions_SetServers(natsOpts, urls.data(), static_cast<int>(urls.size())));
            configure(natsOptions_SetNoRandomize(natsOpts, true));
            configure(natsOptions_SetName(natsOpts, busId.c_str()));
            configure(natsOptions_SetTimeout(natsOpts, options.connectTimeout.count()));
            configure(natsOptions_SetMaxReconnect(natsOpts, INT_MAX));
            configure(natsOptions_SetReconnectWait(natsOpts, options.reconnectWait.count()));
            configure(natsOptions_SetReconnectBufSize(natsOpts, options.reconnectBufferBytes));
            configure(natsOptions_SetMaxPendingMsgs(natsOpts, options.maxPendingMessages));
            configure(natsOptions_SetNoEcho(natsOpts, true));
            configure(natsOptions_SetWriteDeadline(natsOpts, options.writeDeadline.count()));
            configure(natsOptions_SetDisconnectedCB(natsOpts, onDisconnected, this));
            configure(natsOptions_SetReconnectedCB(natsOpts, onReconnected, this));
            configure(natsOptions_SetClosedCB(natsOpts, onClosed, this));
            configure(natsOptions_SetErrorHandler(natsOpts, onError, this));
            configureSecurity(natsOpts);
            if (status == NATS_OK) {
                status = connectSigningAgain(natsOpts);
            }
        }
    } catch (const std::exception& error) {
        natsOptions_Destroy(natsOpts);
        throw std::runtime_error(std::string("NatsBridge: ") + error.what());
    }
    natsOptions_Destroy(natsOpts);
    if (status != NATS_OK) {
        connection = nullptr;
        throw std::runtime_error("NatsBridge: cannot connect to NATS at " + shownServers + ": " +
                                 lastClientError(status));
    }
    connected = true;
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
        startImporter();  // before the first message can arrive
    }
    if (!subject.empty()) {
        subscribe(subject, options.queueGroup, onMessage);
    }
    if (!replySubject.empty()) {
        subscribe(replySubject, "", onPrivateReply);
    }
    if (options.observePrivateReplies) {
        subscribe(replyNamespace + ">", "", onObservedReply);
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

void NatsBridge::State::subscribe(const std::string& subject, const std::string& group,
                                  natsMsgHandler handler) {
    natsSubscription* subscription = nullptr;
    natsStatus status =
        group.empty()
            ? natsConnection_Subscribe(&subscription, connection, subject.c_str(), handler, this)
            : natsConnection_QueueSubscribe(&subscription, connection, subject.c_str(),
                                            group.c_str(), handler, this);
    if (status == NATS_OK) {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        subscriptions.push_back(subscription);
        status = natsSubscription_SetOnCompleteCB(subscription, onSubscriptionComplete, this);
    }
    if (status != NATS_OK) {
        throw std::runtime_error("NatsBridge: cannot subscribe to '" + subject +
                                 "': " + natsStatus_GetText(status));
    }
    logger->debug("importing subject '{}'", subject);
}

bool NatsBridge::State::claimRole(const std::string& role, std::chrono::milliseconds timeout) {
    if (role.empty() || !std::all_of(role.begin(), role.end(), [](char ch) {
            return std::isalnum(static_cast<unsigned char>(ch)) != 0 || ch == '_' || ch == '-';
        })) {
        throw std::invalid_argument("NatsBridge: a role is letters, digits, '_' and '-', not '" +
                                    shortTopic(role) + "'");
    }
    const std::string subject = "_roles." + options.subjectPrefix + "." + role;
    natsMsg* reply = nullptr;
    natsStatus status =
        natsConnection_Request(&reply, connection, subject.c_str(), "", 0, timeout.count());
    if (status == NATS_OK) {
        logger->warn(
            "role '{}' is held by '{}'", role,
            shortTopic(std::string_view(natsMsg_GetData(reply),
                                        static_cast<size_t>(natsMsg_GetDataLength(reply)))));
        natsMsg_Destroy(reply);
        return false;
    }
    if (status != NATS_NO_RESPONDERS && status != NATS_TIMEOUT) {
        throw std::runtime_error("NatsBridge: cannot ask for role '" + role +
                                 "': " + lastClientError(status));
    }
    natsSubscription* subscription = nullptr;
    status =
        natsConnection_Subscribe(&subscription, connection, subject.c_str(), onRoleQuery, this);
    if (status == NATS_OK) {
        {
            std::lock_guard<std::mutex> lock(lifecycleMutex);
            subscriptions.push_back(subscription);
        }
        status = natsSubscription_SetOnCompleteCB(subscription, onSubscriptionComplete, this);
    }
    if (status == NATS_OK) {
        status = natsConnection_FlushTimeout(connection, 5000);
    }
    if (status != NATS_OK) {
        throw std::runtime_error("NatsBridge: cannot hold role '" + role +
                                 "': " + natsStatus_GetText(status));
    }
    logger->info("holds role '{}' on prefix '{}'", role, options.subjectPrefix);
    return true;
}

void NatsBridge::State::onRoleQuery(natsConnection* nc, natsSubscription*, natsMsg* msg,
                                    void* closure) {
    auto* self = static_cast<State*>(closure);
    if (natsMsg_GetReply(msg) != nullptr) {
        natsConnection_PublishString(nc, natsMsg_GetReply(msg), self->busId.c_str());
    }
    natsMsg_Destroy(msg);
}

void NatsBridge::State::onDisconnected(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    self->connected = false;
    if (self->closing) {
        return;  // our own close, not a lost connection
    }
    self->disconnects.fetch_add(1);
    self->logger->warn("disconnected from NATS; reconnecting (servers {})", self->shownServers);
}

void NatsBridge::State::onReconnected(natsConnection* nc, void* closure) {
    auto* self = static_cast<State*>(closure);
    self->connected = true;
    self->reconnects.fetch_add(1);
    char url[512] = "";
    natsConnection_GetConnectedUrl(nc, url, sizeof url);
    self->logger->info("reconnected to {}", wire::redactUrl(url));
}

void NatsBridge::State::onClosed(natsConnection*, void* closure) {
    auto* self = static_cast<State*>(closure);
    self->connected = false;
    std::lock_guard<std::mutex> lock(self->lifecycleMutex);
    self->closed = true;
    self->lifecycleChanged.notify_all();
}

void NatsBridge::State::onError(natsConnection* nc, natsSubscription*, natsStatus status,
                                void* closure) {
    auto* self = static_cast<State*>(closure);
    if (status == NATS_SLOW_CONSUMER) {
        // The client drops what does not fit; those messages show up as
        // sequence gaps, so only the event is counted here.
        self->slowConsumerEvents.fetch_add(1);
    }
    const char* lastError = nullptr;
    natsConnection_GetLastError(nc, &lastError);
    const std::string detail = lastError == nullptr ? "" : lastError;
    // The server answers each publish it does not permit with one error, after
    // the client counted the message sent; it is taken back out of "sent".
    if (status == NATS_NOT_PERMITTED && detail.find("Publish") != std::string::npos) {
        self->refuse(self->publishDenied, self->deniedLog,
                     [&] { return "the server denied a publish: " + detail; });
        return;
    }
    self->refuse(self->errors, self->asyncLog, [&] {
        return std::string("NATS client reported: ") + natsStatus_GetText(status) +
               (detail.empty() ? "" : " (" + detail + ")");
    });
}

template <typename MakeText>
void NatsBridge::State::refuse(std::atomic<uint64_t>& counter, ThrottledLog& log,
                               const MakeText& makeText) {
    counter.fetch_add(1);
    if (&counter != &errors) {
        errors.fetch_add(1);
    }
    log.warn(*logger, makeText);
}

// ---------------------------------------------------------------------- export

bool NatsBridge::State::repeatOfThisWalk(const std::string& topic, const json& data) {
    if (exportPatterns.size() < 2) {
        return false;
    }
    RoutingWalk& walk = currentWalk;
    if (walk.repeatsLeft > 0 && walk.bridge == this && walk.topic == &topic && walk.data == &data) {
        --walk.repeatsLeft;
        return true;
    }
    size_t matching = 0;
    for (const TopicPattern& pattern : exportPatterns) {
        matching += pattern.matches(topic) ? 1 : 0;
    }
    walk = RoutingWalk{this, &topic, &data, matching > 0 ? matching - 1 : 0};
    return false;
}

void NatsBridge::State::deliverMessage(const std::string& topic, const json& data, bool) {
    if (importingOnThisThread || repeatOfThisWalk(topic, data)) {
        return;
    }
    Outgoing message;
    try {
        message.topic = topic;
        const auto replyTo = data.is_object() ? data.find(kReplyToKey) : data.end();
        if (replyTo == data.end()) {
            message.frame = wire::encodeFrame(processOrigin(), bridgeId, topic, data);
        } else {
            // An answer to one asker goes to its reply subject only, without the member.
            if (replyTo->is_string() &&
                isReplySubject(replyTo->get_ref<const std::string&>(), replyNamespace)) {
                message.replySubject = replyTo->get<std::string>();
            }
            json answer = data;
            answer.erase(kReplyToKey);
            message.frame = wire::encodeFrame(processOrigin(), bridgeId, topic, answer);
        }
    } catch (const std::exception& error) {
        refuse(unencodable, decodeLog, [&] {
            return "cannot encode a message on '" + shortTopic(topic) + "': " + error.what();
        });
        return;
    }
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        const size_t bytes = message.bytes();
        if (queue.size() < options.maxQueuedMessages &&
            queuedBytes + bytes <= options.maxQueuedBytes && !stopping) {
            queuedBytes += bytes;
            queue.push_back(std::move(message));
            // A busy sender takes the message with its next batch unasked.
            if (senderWaiting) {
                queueChanged.notify_all();
            }
            return;
        }
    }
    refuse(queueFull, queueLog,
           [&] { return "export queue full; dropped a message on '" + shortTopic(topic) + "'"; });
}

void NatsBridge::State::startSender() {
    sender = std::thread([this] { sendLoop(); });
}

void NatsBridge::State::sendLoop() {
    std::deque<Outgoing> batch;
    std::unique_lock<std::mutex> lock(queueMutex);
    for (;;) {
        if (queue.empty()) {
            senderBusy = false;
            senderWaiting = true;
            queueChanged.notify_all();
            queueChanged.wait(lock, [&] { return !queue.empty() || stopping; });
            senderWaiting = false;
        }
        if (queue.empty()) {
            return;
        }
        batch.swap(queue);
        queuedBytes = 0;
        senderBusy = true;
        lock.unlock();
        const int64_t payloadLimit = natsConnection_GetMaxPayload(connection);
        size_t done = 0;
        for (; done < batch.size() && !pastCloseDeadline(); ++done) {
            publishOne(batch[done], payloadLimit);
        }
        addSaturating(unsentAtClose, batch.size() - done);
        batch.clear();
        lock.lock();
        if (pastCloseDeadline()) {
            addSaturating(unsentAtClose, queue.size());
            queue.clear();
            queuedBytes = 0;
            senderBusy = false;
            queueChanged.notify_all();
            return;
        }
        if (queue.empty() && connected) {
            // Nothing else to send: push the client's buffer out now instead of
            // when its flusher next wakes, which would add about a millisecond to
            // every message of a quiet stream.
            lock.unlock();
            natsConnection_FlushTimeout(connection, 100);
            lock.lock();
        }
    }
}

// Checked per message only once shutdown has begun, so sending costs no clock read.
bool NatsBridge::State::pastCloseDeadline() const {
    return closeRequested.load(std::memory_order_acquire) && Clock::now() >= closeDeadline;
}

// Answers to one asker are numbered apart from the topic's shared stream (a key
// no topic has, as a subject is never empty and a topic never starts with NUL),
// so that each receiver sees its own numbers without gaps.
Channel& NatsBridge::State::channelFor(const Outgoing& message) {
    if (message.replySubject.empty()) {
        return channelKeyed(message.topic, message);  // no key built per message
    }
    return channelKeyed(std::string(1, '\0') + message.replySubject + '\0' + message.topic,
                        message);
}

Channel& NatsBridge::State::channelKeyed(const std::string& key, const Outgoing& message) {
    const bool privateReply = !message.replySubject.empty();
    const std::string& topic = message.topic;
    auto found = channels.find(key);
    if (found != channels.end()) {
        return found->second;
    }
    std::string subject =
        privateReply ? message.replySubject : wire::topicSubject(options.subjectPrefix, topic);
    const size_t bytes = key.size() + subject.size();
    if (channels.size() >= kMaxTrackedTopics ||
        channelBytes + bytes > options.maxTrackedTopicBytes) {
        channels.clear();
        channelBytes = 0;
    }
    channelBytes += bytes;
    return channels.emplace(key, Channel{std::move(subject), 0}).first->second;
}

void NatsBridge::State::publishOne(Outgoing& message, int64_t limit) {
    Channel& channel = channelFor(message);
    if (message.frame.size() > static_cast<size_t>(INT_MAX) ||
        (limit > 0 && message.frame.size() > static_cast<uint64_t>(limit))) {
        refuse(oversized, oversizeLog, [&] {
            return "message on '" + shortTopic(message.topic) + "' is " +
                   std::to_string(message.frame.size()) + " bytes, above the server's limit of " +
                   std::to_string(limit);
        });
        return;
    }
    // The number is taken only when NATS accepts the message, so a refusal
    // here is not counted a second time as a gap by the receivers.
    wire::setSequence(message.frame, channel.sequence + 1);
    const natsStatus status =
        replySubject.empty()
            ? natsConnection_Publish(connection, channel.subject.c_str(), message.frame.data(),
                                     static_cast<int>(message.frame.size()))
            : natsConnection_PublishRequest(connection, channel.subject.c_str(),
                                            replySubject.c_str(), message.frame.data(),
                                            static_cast<int>(message.frame.size()));
    if (status == NATS_OK) {
        ++channel.sequence;
        sent.fetch_add(1);
    } else if (status == NATS_MAX_PAYLOAD) {
        refuse(oversized, oversizeLog, [&] {
            return "message on '" + shortTopic(message.topic) +
                   "' exceeds the server's payload limit";
        });
    } else {
        refuse(publishFailed, publishLog, [&] {
            return "could not hand a message on '" + shortTopic(message.topic) +
                   "' to NATS: " + natsStatus_GetText(status);
        });
    }
}

bool NatsBridge::State::flush(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        if (!queueChanged.wait_until(lock, deadline,
                                     [&] { return queue.empty() && !senderBusy; })) {
            return false;
        }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 && natsConnection_FlushTimeout(connection, left) == NATS_OK;
}

// ---------------------------------------------------------------------- import

void NatsBridge::State::onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<State*>(closure)->admit(msg, Arrival::Shared);
}

void NatsBridge::State::onPrivateReply(natsConnection*, natsSubscription*, natsMsg* msg,
                                       void* closure) {
    importReply(msg, closure, Arrival::OwnReply);
}

void NatsBridge::State::onObservedReply(natsConnection*, natsSubscription*, natsMsg* msg,
                                        void* closure) {
    auto* self = static_cast<State*>(closure);
    // This bridge's own answers come through its own subscription.
    if (natsMsg_GetSubject(msg) == self->replySubject) {
        natsMsg_Destroy(msg);
        return;
    }
    importReply(msg, closure, Arrival::ObservedReply);
}

void NatsBridge::State::importReply(natsMsg* msg, void* closure, Arrival arrival) {
    // A message sent before anyone subscribed to its subject comes back here as
    // the server's "no responders" notice, which is no frame and no loss.
    if (natsMsg_IsNoResponders(msg)) {
        natsMsg_Destroy(msg);
        return;
    }
    static_cast<State*>(closure)->admit(msg, arrival);
}

void NatsBridge::State::onSubscriptionComplete(void* closure) {
    auto* self = static_cast<State*>(closure);
    std::lock_guard<std::mutex> lock(self->lifecycleMutex);
    ++self->completedSubscriptions;
    self->lifecycleChanged.notify_all();
}

bool NatsBridge::State::matchesImport(std::string_view topic, Arrival arrival) const {
    for (const TopicPattern& pattern :
         arrival == Arrival::OwnReply ? replyPatterns : importPatterns) {
        if (pattern.matches(topic)) {
            return true;
        }
    }
    return false;
}

void NatsBridge::State::noteSequence(const wire::FrameHeader& header) {
    std::string key(reinterpret_cast<const char*>(&header.originBridge),
                    sizeof header.originBridge);
    key.append(header.topic);
    if (key.size() > options.maxTrackedTopicBytes) {
        return;  // a topic this long is not worth a record; its losses go unseen
    }
    uint64_t gap = 0;
    bool restarted = false;
    {
        std::lock_guard<std::mutex> lock(sequenceMutex);
        auto found = lastSequence.find(key);
        if (found == lastSequence.end()) {
            if (lastSequence.size() >= kMaxTrackedTopics ||
                sequenceBytes + key.size() > options.maxTrackedTopicBytes) {
                lastSequence.clear();
                sequenceBytes = 0;
            }
            sequenceBytes += key.size();
            lastSequence.emplace(std::move(key), header.sequence);
        } else {
            // A number at or below the last one, or far beyond it, means the
            // publisher started over (or lies): no loss is counted for it.
            const uint64_t last = found->second;
            restarted =
                header.sequence <= last || header.sequence - last - 1 > options.maxCountedGap;
            gap = restarted ? 0 : header.sequence - last - 1;
            found->second = header.sequence;
        }
    }
    if (restarted) {
        addSaturating(sequenceRestarts, 1);
    }
    if (gap > 0) {
        addSaturating(lostInTransit, gap);
        lossLog.warn(*logger, [&] {
            return std::to_string(gap) + " message(s) on '" + shortTopic(header.topic) +
                   "' were lost in transit";
        });
    }
}

// The asker's reply subject, when the message names one, is the only
// "reply_to" the local bus sees: one a sender wrote into its payload could send
// the answer to another client.
void NatsBridge::State::takeReplySubject(json& data, const char* reply) const {
    if (!data.is_object()) {
        return;
    }
    // An observer answers nothing, so it hands its bus no subject to answer on.
    if (reply != nullptr && !options.observePrivateReplies &&
        isReplySubject(reply, replyNamespace)) {
        data[kReplyToKey] = reply;
    } else if (!data.empty()) {
        data.erase(kReplyToKey);
    }
}

// ------------------------------------------------------------ import thread

void NatsBridge::State::startImporter() {
    importer = std::thread([this] { importLoop(); });
}

// Called once no delivery can start any more: what waits is still imported.
void NatsBridge::State::stopImporter() {
    intake.close();
    if (importer.joinable()) {
        importer.join();
    }
}

void NatsBridge::State::importLoop() {
    std::vector<Arrived> batch;
    std::vector<Arrived> imported;
    batch.reserve(kImportBatch);
    imported.reserve(kReturnedTogether + kImportBatch);
    const auto giveBack = [&] { imported.clear(); };
    while (intake.takeBatch(batch, kImportBatch, kReturnWhenIdleAfter, giveBack)) {
        for (Arrived& message : batch) {
            importScreened(message);
            imported.push_back(std::move(message));
        }
        if (imported.size() >= kReturnedTogether) {
            giveBack();
        }
    }
    giveBack();
}

void NatsBridge::State::admit(natsMsg* raw, Arrival arrival) {
    Arrived message{MessageHandle(raw), arrival};
    if (!screen(raw, arrival)) {
        return;
    }
    // The origin is the reply subject the sender names: the one unit of
    // fairness a message carries before it is decoded.
    const char* origin = natsMsg_GetReply(raw);
    switch (
        intake.push(origin == nullptr ? std::string_view() : std::string_view(origin), message)) {
        case wire::ImportIntake<Arrived>::Admission::queued:
            return;
        case wire::ImportIntake<Arrived>::Admission::closed:
            importScreened(message);  // a delivery the close did not wait for
            return;
        case wire::ImportIntake<Arrived>::Admission::originFull:
            refuse(importQueueFull, intakeLog, [&] {
                return "dropped a message from NATS: its sender's import queue is full (" +
                       std::to_string(options.maxImportQueuedPerOrigin) + " messages)";
            });
            return;
        case wire::ImportIntake<Arrived>::Admission::intakeFull:
            refuse(importQueueFull, intakeLog, [&] {
                return "dropped a message from NATS: the import queues are full (" +
                       std::to_string(options.maxImportQueued) + " messages)";
            });
            return;
    }
}

bool NatsBridge::State::screen(const natsMsg* msg, Arrival arrival) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
    const std::string_view subject = natsMsg_GetSubject(msg);
    size_t payloadOffset = 0;
    const std::optional<wire::FrameHeader> header = wire::decodeHeader(bytes, size, payloadOffset);
    if (!header) {
        refuse(undecodable, decodeLog,
               [] { return "dropped a NATS message that is not a bus message frame"; });
        return false;
    }
    if (header->originProcess == processOrigin() || !matchesImport(header->topic, arrival)) {
        return false;
    }
    // The server's permissions are per subject: a frame may only carry the topic
    // its subject stands for, or a publisher allowed one subject reaches all.
    // This bridge's own reply subject carries the topics of its answers.
    if (arrival == Arrival::Shared &&
        !wire::isTopicSubject(subject, options.subjectPrefix, header->topic)) {
        refuse(mismatchedSubject, subjectLog, [&] {
            return "dropped a message on '" + shortTopic(header->topic) +
                   "' that came on another topic's subject '" + shortTopic(subject) + "'";
        });
        return false;
    }
    // Noted before the size is judged and before the intake may drop it: a
    // refusal here is no gap for the next one. An observer sees one sender's
    // answers to many askers, each numbered on its own, so their numbers tell it
    // nothing about losses.
    if (arrival != Arrival::ObservedReply) {
        noteSequence(*header);
    }
    if (options.maxImportedBytes > 0 && size > options.maxImportedBytes) {
        refuse(tooLarge, decodeLog, [&] {
            return "dropped a message on '" + shortTopic(header->topic) + "' of " +
                   std::to_string(size) + " bytes, above the import limit of " +
                   std::to_string(options.maxImportedBytes);
        });
        return false;
    }
    return true;
}

void NatsBridge::State::importScreened(const Arrived& message) {
    natsMsg* msg = message.msg.get();
    const auto* bytes = reinterpret_cast<const uint8_t*>(natsMsg_GetData(msg));
    const auto size = static_cast<size_t>(natsMsg_GetDataLength(msg));
    size_t payloadOffset = 0;
    const std::optional<wire::FrameHeader> header = wire::decodeHeader(bytes, size, payloadOffset);
    if (!header) {
        return;  // screened already; cannot happen
    }
    try {
        wire::PayloadRefusal why = wire::PayloadRefusal::none;
        std::optional<json> data =
            wire::decodePayload(bytes + payloadOffset, size - payloadOffset, &why);
        if (why == wire::PayloadRefusal::invalidUtf8) {
            refuse(invalidUtf8, decodeLog, [&] {
                return "dropped a message on '" + shortTopic(header->topic) +
                       "' holding text that is not valid UTF-8";
            });
            return;
        }
        if (!data) {
            refuse(undecodable, decodeLog, [&] {
                return "dropped a message on '" + shortTopic(header->topic) +
                       "' with an undecodable payload";
            });
            return;
        }
        takeReplySubject(*data,
                         message.arrival == Arrival::Shared ? natsMsg_GetReply(msg) : nullptr);
        importingOnThisThread = true;
        IntraIOManager::getInstance().routeMessage(busId, std::string(header->topic),
                                                   std::move(*data));
        importingOnThisThread = false;
        received.fetch_add(1);
    } catch (const std::exception& error) {
        importingOnThisThread = false;
        refuse(errors, asyncLog, [&] {
            return "local delivery of '" + shortTopic(header->topic) + "' failed: " + error.what();
        });
    }
}

// ----------------------------------------------------------------- statistics

json NatsBridge::State::stats() const {
    size_t waiting = 0;
    size_t waitingBytes = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        waiting = queue.size();
        waitingBytes = queuedBytes;
    }
    size_t trackedBytes = 0;
    {
        std::lock_guard<std::mutex> lock(sequenceMutex);
        trackedBytes = sequenceBytes;
    }
    const json byReason = {{"queue_full", queueFull.load()},
                           {"oversized", oversized.load()},
                           {"publish_failed", publishFailed.load()},
                           {"publish_denied", publishDenied.load()},
                           {"unencodable", unencodable.load()},
                           {"undecodable", undecodable.load()},
                           {"too_large", tooLarge.load()},
                           {"invalid_utf8", invalidUtf8.load()},
                           {"mismatched_subject", mismatchedSubject.load()},
                           {"import_queue_full", importQueueFull.load()},
                           {"unsent_at_close", unsentAtClose.load()},
                           {"lost_in_transit", lostInTransit.load()}};
    uint64_t dropped = 0;
    for (const json& count : byReason) {
        dropped = saturatingSum(dropped, count.get<uint64_t>());
    }
    const uint64_t handed = sent.load();
    const uint64_t denied = std::min(handed, publishDenied.load());
    return {{"sent", handed - denied},
            {"received", received.load()},
            {"dropped", dropped},
            {"dropped_by_reason", byReason},
            {"errors", errors.load()},
            {"sequence_restarts", sequenceRestarts.load()},
            {"reconnects", reconnects.load()},
            {"disconnects", disconnects.load()},
            {"slow_consumer_events", slowConsumerEvents.load()},
            {"connected", connected.load()},
            {"queued", waiting},
            {"queued_bytes", waitingBytes},
            {"import_queued", intake.size()},
            {"tracked_topic_bytes", trackedBytes}};
}

// ------------------------------------------------------------------- teardown

void NatsBridge::State::shutdown() {
    const auto deadline = Clock::now() + options.closeTimeout;
    if (sender.joinable()) {
        {
            std::lock_guard<std::mutex> lock(queueMutex);
            closeDeadline = deadline;
            closeRequested.store(true, std::memory_order_release);
            stopping = true;
            queueChanged.notify_all();
        }
        // The sender gives up at the deadline; a write the server does not take
        // blocks it for at most the write deadline beyond.
        sender.join();
    }
    if (connection == nullptr) {
        stopImporter();
        return;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left > 0 && connected) {
        natsConnection_FlushTimeout(connection, left);
    }
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        for (natsSubscription* subscription : subscriptions) {
            natsSubscription_Unsubscribe(subscription);
        }
    }
    closing = true;
    natsConnection_Close(connection);
    // The client calls back on threads of its own; this state must outlive the
    // last of those calls.
    std::unique_lock<std::mutex> lock(lifecycleMutex);
    lifecycleChanged.wait_for(lock, std::chrono::seconds(5), [&] {
        return closed && completedSubscriptions == subscriptions.size();
    });
    lock.unlock();
    stopImporter();
    for (natsSubscription* subscription : subscriptions) {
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
        state->startSender();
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
    return state->flush(timeout);
}

json NatsBridge::getStats() const {
    return state->stats();
}

}  // namespace tamberline

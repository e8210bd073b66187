// ModuleService serves one hosted module on the bus: it subscribes its endpoint
// to the module's request topic and answers each request on the reply topic, on a
// thread of its own that parks in IIO::waitForMessages rather than polling.
//
// A reply is the module's own reply, or with Options::replySource set,
// `{"source": <replySource>, "data": <reply>}` (as the market program publishes
// it). It echoes the request's "request_id" and "reply_to" (the asker's reply
// subject, which a bridge sends the answer to alone); a request the module throws on is
// answered with {"error": "request refused: <what>"}.
//
// The service owns the module; the endpoint is shared with its creator.
// Thread-safe: stop, getStats and replaceModule may be called from any thread
// while it serves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/HostedModule.h"
#include "tamberline/IIO.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

class TAMBERLINE_API ModuleService {
  public:
    // Keeps each request the module applies, around its call (a host's journal).
    class RequestJournal {
      public:
        virtual ~RequestJournal() = default;
        /// With the module held, before it applies `request`: marks it in flight
        /// and returns once the mark is kept. What it throws refuses the request
        /// unapplied.
        virtual int64_t begin(const Message& request) = 0;
        /// With the module held, after its call: whether it applied the request
        /// (false: it threw). Returns what settle waits for.
        virtual uint64_t finish(int64_t entry, bool applied) = 0;
        /// Before the reply leaves: returns once the outcome is kept. What it
        /// throws is answered instead, as a refusal.
        virtual void settle(uint64_t ticket) = 0;
    };

    // What the service subscribes to, where it answers, and its bounds.
    struct Options {
        std::string requestTopic;  // the pattern its endpoint subscribes to
        std::string replyTopic;    // the topic every reply is published under
        // When not empty, each reply the module gives is wrapped as
        // {"source": replySource, "data": reply}; refusals are never wrapped.
        std::string replySource;
        // A request whose "request_id" is longer than this (a string's bytes,
        // another value's JSON text) is
        // refused with {"error": "request refused: request_id longer than N
        // bytes"}, the id not echoed, so a client cannot make every reply large.
        // 0: no bound.
        size_t maxRequestIdBytes = 0;
        // A request that waited on the endpoint longer than this is dropped
        // unanswered and counted ("expired"): its client has given up on it, and
        // answering it would only delay the requests behind. 0: no bound.
        std::chrono::milliseconds maxRequestAge{0};
        // Requests taken from the endpoint wait in one queue per asker (its
        // "reply_to"; those naming none share one) and the askers are served in
        // turn. Beyond maxQueuedPerAsker an asker's oldest request is dropped,
        // beyond maxQueuedRequests in all a new one; both counted ("shed").
        // 0: no bound.
        size_t maxQueuedPerAsker = 0;
        // Requests taken from the endpoint and waiting, over all askers (see
        // maxQueuedPerAsker). 0: no bound.
        size_t maxQueuedRequests = 0;
        // Called after each request the module applied, with the module held as for
        // withModule, so that what it adds to the reply (a clock's stamp) follows
        // the order the module saw. Empty: replies as they are.
        std::function<void(nlohmann::json& reply)> stampReply = nullptr;
        // The module's name in the line a process dying inside it writes (see
        // CrashReport.h); empty: "module".
        std::string name{};
        // A reply whose JSON text is longer than this is not sent: the request
        // is answered with {"error": "request refused: the reply (N bytes) is
        // above the payload limit of M bytes"} and counted as failed, since a
        // server would drop it and its client would wait in vain. 0: no bound.
        size_t maxReplyBytes = 0;
        // A request the module has not answered within this is answered with
        // {"error": "request refused: no answer within N ms; the module is
        // stuck"}: the module is then stuck (see getStats), and every request
        // that comes meanwhile is answered with an error at once instead of
        // queueing, until the call returns (its late reply is dropped). 0: no
        // deadline.
        std::chrono::milliseconds processDeadline{0};
        // The deadline on the module's other calls: its shutdown (when the
        // service is destroyed and when a replacement retires it), and four
        // of them for a replacement (the old module's state, the new one's
        // creation, initialization and restore), past which the module is
        // stuck as above and replaceModule gives up. 0: no deadline.
        std::chrono::milliseconds callDeadline{0};
        // Keeps each request the module applies before its reply leaves; null:
        // nothing is kept.
        std::shared_ptr<RequestJournal> journal = nullptr;
    };

    // Makes the module that takes over from `current` (which it may read, for
    // instance its state), already initialized; null keeps `current`.
    using Replacement = std::function<std::unique_ptr<HostedModule>(HostedModule& current)>;

    // Subscribes `endpoint` to options.requestTopic (throws what subscribe throws;
    // std::invalid_argument for a null endpoint or module) and starts serving.
    // `module` is initialized already.
    ModuleService(std::shared_ptr<IIO> endpoint, std::unique_ptr<HostedModule> module,
                  Options options);
    // Stops (see stop) and shuts the module down.
    ~ModuleService();

    ModuleService(const ModuleService&) = delete;
    ModuleService& operator=(const ModuleService&) = delete;

    // Finishes the request in hand, then returns; requests not yet taken stay on
    // the endpoint, those taken but not served are dropped. Idempotent.
    void stop();
    // stop, waiting at most `deadline` for the request in hand (0: as long as
    // it takes). False when the module is still in a call then: the service
    // is stuck, and its destructor leaves the module (and its plugin) to the
    // call's thread instead of waiting for it.
    bool stopWithin(std::chrono::milliseconds deadline);

    // Runs `replacement` on the serving thread between two requests, while later
    // requests wait on the endpoint; when it returns a module, that module serves
    // from the next request on; the old one is shut down there and destroyed on
    // the calling thread.
    // What `replacement` throws is rethrown here and the old module keeps serving.
    // After stop it runs on the calling thread. Blocks until done, or with a
    // callDeadline until the deadlines of the request in hand and of the
    // replacement's four calls have passed: it then throws std::runtime_error
    // and the replacement, should it still finish, is discarded.
    void replaceModule(const Replacement& replacement);

    // Runs `call` on the calling thread with the module serving now, between two
    // of its requests (and never during a replaceModule): a clock drives the
    // module's ticks so. What `call` throws is rethrown. False, `call` not run,
    // when the module is stuck (a call past its deadline, see markStuck): a
    // caller never waits on a call that may not return.
    bool withModule(const std::function<void(HostedModule& module)>& call);

    // For a caller of withModule whose `call` ran past a deadline of its own
    // (a clock's tick), from another thread while `call` still runs: the module
    // is stuck, counted in "timed_out"; every request is answered at once with
    // {"error": "request refused: <why>"}, withModule returns false, and the
    // destructor leaves the module to that call, until a replaceModule (which
    // may run once `call` has returned) swaps a new module in.
    void markStuck(const std::string& why);

    // {"served", "failed", "expired", "queued", "shed", "dropped", "replaced",
    // "stuck", "timed_out"}: requests answered (errors included), answered with
    // an error, dropped unanswered for their age, waiting now (on the endpoint
    // or taken), dropped by the bounds on queued requests, dropped by the
    // endpoint's queue limit, modules swapped in by replaceModule, whether the
    // module is in a call past its deadline now, and how many calls ran past
    // their deadline.
    nlohmann::json getStats() const;

    // Lowers the reply bound of Options::maxReplyBytes to `bytes` when that is
    // smaller (or it was 0): the payload limit of a transport, known once it is
    // connected. 0 leaves the bound as it is. Thread-safe.
    void limitReplyBytes(size_t bytes);

  private:
    struct TAMBERLINE_LOCAL State;
    std::unique_ptr<State> state;
};

}  // namespace tamberline

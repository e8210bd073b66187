#include "RecordingVerifier.h"

#include "MidGameStart.h"

#include <unistd.h>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/ModuleHost.h"
#include "tamberline/StampOrder.h"

namespace tamberline::verify {
namespace {

using nlohmann::json;
constexpr const char* kRequestId = "request_id";

std::string pointerToken(const std::string& key) {
    std::string token;
    for (const char c : key) {
        token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    }
    return token;
}

std::optional<Difference> differenceAt(const json& recorded, const json& now,
                                       const std::string& path) {
    if (recorded.is_object() && now.is_object()) {
        std::set<std::string> keys;
        for (const auto& item : recorded.items()) {
            keys.insert(item.key());
        }
        for (const auto& item : now.items()) {
            keys.insert(item.key());
        }
        for (const std::string& key : keys) {
            const std::string at = path + "/" + pointerToken(key);
            const auto mine = recorded.find(key);
            const auto theirs = now.find(key);
            if (mine == recorded.end() || theirs == now.end()) {
                return Difference{at, mine == recorded.end() ? std::nullopt : std::optional(*mine),
                                  theirs == now.end() ? std::nullopt : std::optional(*theirs)};
            }
            if (auto found = differenceAt(*mine, *theirs, at)) {
                return found;
            }
        }
        return std::nullopt;
    }
    if (recorded.is_array() && now.is_array()) {
        const size_t common = std::min(recorded.size(), now.size());
        for (size_t i = 0; i < common; ++i) {
            if (auto found = differenceAt(recorded[i], now[i], path + "/" + std::to_string(i))) {
                return found;
            }
        }
        if (recorded.size() == now.size()) {
            return std::nullopt;
        }
        const std::string at = path + "/" + std::to_string(common);
        return Difference{at,
                          common < recorded.size() ? std::optional(recorded[common]) : std::nullopt,
                          common < now.size() ? std::optional(now[common]) : std::nullopt};
    }
    if (recorded == now) {
        return std::nullopt;
    }
    return Difference{path, recorded, now};
}

void removeMember(json& value, const std::string& name) {
    if (value.is_object()) {
        value.erase(name);
    }
    if (value.is_structured()) {
        for (json& child : value) {
            removeMember(child, name);
        }
    }
}

std::string shown(const std::optional<json>& value) {
    return value ? value->dump(-1, ' ', false, json::error_handler_t::replace) : "(absent)";
}

// What the modules answer: the replies on their reply topics, by topic.
class ReplyInbox : public IIntraIODelivery {
  public:
    explicit ReplyInbox(std::string instanceId) : id(std::move(instanceId)) {}

    void deliverMessage(const std::string& topic, const json& data, bool) override {
        std::lock_guard<std::mutex> lock(mutex);
        replies[topic].push_back(data);
        arrived.notify_all();
    }
    const std::string& getInstanceId() const override { return id; }

    // The next reply on `topic` (with `requestId` when that is not null), or
    // nullopt after `timeout`. Replies to other requests are passed over.
    std::optional<json> next(const std::string& topic, const json& requestId,
                             std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto& queue = replies[topic];
            while (!queue.empty()) {
                json reply = std::move(queue.front());
                queue.pop_front();
                if (requestId.is_null() ||
                    (reply.is_object() && reply.value(kRequestId, json()) == requestId)) {
                    return reply;
                }
            }
            if (arrived.wait_until(lock, deadline) == std::cv_status::timeout) {
                return std::nullopt;
            }
        }
    }

  private:
    const std::string id;
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::deque<json>> replies;  // guarded by mutex
};

struct Request {
    size_t module;
    RecordedMessage message;
    std::optional<json> recordedReply;
};

// The recorded replies of one reply topic, taken once each: by request id, or
// in order for requests without one.
struct RecordedReplies {
    std::multimap<std::string, json> byId;
    std::deque<json> inOrder;

    void add(const json& reply) {
        if (reply.is_object() && reply.contains(kRequestId)) {
            byId.emplace(reply[kRequestId].dump(), reply);
        } else {
            inOrder.push_back(reply);
        }
    }
    std::optional<json> take(const json& request) {
        if (request.is_object() && request.contains(kRequestId)) {
            const auto found = byId.find(request[kRequestId].dump());
            if (found == byId.end()) {
                return std::nullopt;
            }
            json reply = std::move(found->second);
            byId.erase(found);
            return reply;
        }
        if (inOrder.empty()) {
            return std::nullopt;
        }
        json reply = std::move(inOrder.front());
        inOrder.pop_front();
        return reply;
    }
};

std::vector<Request> recordedRequests(RecordingReader& recording, const Manifest& manifest) {
    std::map<std::string, size_t> moduleOfRequestTopic;
    std::map<std::string, RecordedReplies> repliesByTopic;
    for (size_t i = 0; i < manifest.modules.size(); ++i) {
        moduleOfRequestTopic.emplace(manifest.modules[i].requestTopic, i);
        repliesByTopic[manifest.modules[i].replyTopic];
    }
    std::vector<Request> requests;
    recording.forEach(0, [&](const RecordedMessage& message) {
        const auto module = moduleOfRequestTopic.find(message.topic);
        if (module != moduleOfRequestTopic.end()) {
            requests.push_back(Request{module->second, message, std::nullopt});
        }
        const auto replies = repliesByTopic.find(message.topic);
        if (replies != repliesByTopic.end()) {
            replies->second.add(message.data);
        }
        return true;
    });
    for (Request& request : requests) {
        request.recordedReply =
            repliesByTopic[manifest.modules[request.module].replyTopic].take(request.message.data);
    }
    return requests;
}

std::string describe(const Request& request, const std::string& moduleName) {
    std::string text = "the reply of module '" + moduleName + "' to recorded message " +
                       std::to_string(request.message.sequence) + " on '" + request.message.topic +
                       "'";
    if (request.message.data.is_object() && request.message.data.contains(kRequestId)) {
        text += " (request_id " + shown(request.message.data[kRequestId]) + ")";
    }
    return text;
}

}  // namespace

std::optional<Difference> firstDifference(const json& recorded, const json& now) {
    return differenceAt(recorded, now, "");
}

json withoutIgnored(const json& value, const std::vector<std::string>& ignore) {
    json copy = value;
    for (const std::string& name : ignore) {
        if (!name.empty() && name[0] == '/') {
            try {
                const json::json_pointer pointer(name);
                if (copy.contains(pointer)) {
                    copy.at(pointer.parent_pointer()).erase(pointer.back());
                }
            } catch (const json::exception&) {
                // A pointer into an array or past the value's shape names nothing here.
            }
        } else {
            removeMember(copy, name);
        }
    }
    return copy;
}

namespace {

// Where a recorded reply says its request was applied.
struct Stamp {
    uint64_t tick = 0;
    uint64_t place = UINT64_MAX;  // unknown: after the known ones of its tick
};

std::optional<Stamp> stampOf(const std::optional<json>& reply) {
    if (!reply || !reply->is_object()) {
        return std::nullopt;
    }
    const auto stamp = reply->find("stamp");
    if (stamp == reply->end() || !stamp->is_object() ||
        !stamp->value("tick", json()).is_number_unsigned() ||
        !stamp->value("place", json()).is_number_unsigned()) {
        return std::nullopt;
    }
    return Stamp{(*stamp)["tick"].get<uint64_t>(), (*stamp)["place"].get<uint64_t>()};
}

std::string hashDifference(const json& recorded, const json& now) {
    std::set<std::string> modules;
    for (const json* hashes : {&recorded, &now}) {
        for (const auto& item : hashes->items()) {
            modules.insert(item.key());
        }
    }
    std::string lines;
    for (const std::string& module : modules) {
        const std::optional<json> mine =
            recorded.contains(module) ? std::optional<json>(recorded[module]) : std::nullopt;
        const std::optional<json> theirs =
            now.contains(module) ? std::optional<json>(now[module]) : std::nullopt;
        if (mine != theirs) {
            lines +=
                "\n  module '" + module + "': recorded " + shown(mine) + ", new " + shown(theirs);
        }
    }
    return lines;
}

// The clocked replay (see RecordingVerifier.h).
class ClockedReplay {
  public:
    ClockedReplay(const Manifest& manifest, const Options& options, ReplyInbox& inbox,
                  std::string inboxId, std::map<uint64_t, json> recordedReports)
        : manifest(manifest),
          options(options),
          inbox(inbox),
          inboxId(std::move(inboxId)),
          reports(std::move(recordedReports)) {}

    // A recording that starts mid-game: the clock starts at its checkpoint's tick.
    void startAt(uint64_t checkpointTick) { tick = checkpointTick; }

    // Runs the clock until `target` ticks are done; false with `failure` set when
    // the step is not answered or a tick report differs.
    bool stepTo(uint64_t target, Result& result) {
        std::string failure = step(target, result);
        if (!failure.empty()) {
            result.failure = std::move(failure);
            return false;
        }
        return true;
    }

    // After a reply differed: how the states of the next recorded report compare.
    std::string statesAfter(uint64_t tick, Result& result) {
        const auto next = reports.lower_bound(std::max(tick, this->tick + 1));
        if (next == reports.end()) {
            return "";
        }
        const std::string failure = step(next->first, result);
        return failure.empty() ? "\n  the states agree at tick " + std::to_string(next->first)
                               : "\n  then " + failure;
    }

    uint64_t lastReportedTick() const { return reports.empty() ? 0 : reports.rbegin()->first; }

  private:
    // Runs the clock until `target` ticks are done, comparing the reports of the
    // ticks run; empty, or what went wrong first.
    std::string step(uint64_t target, Result& result) {
        if (target <= tick) {
            return "";
        }
        const json id = "verify-step-" + std::to_string(++steps);
        IntraIOManager::getInstance().routeMessage(
            inboxId, manifest.clock.controlTopic,
            json{{"type", "step"}, {"ticks", target - tick}, {kRequestId, id}});
        // A long step is the game's own work: the bound grows with it.
        const auto bound = options.replyTimeout + std::chrono::milliseconds(target - tick);
        const std::optional<json> reply = inbox.next(manifest.clock.replyTopic, id, bound);
        if (!reply || reply->value("tick", uint64_t{0}) != target) {
            return "the clock did not step to tick " + std::to_string(target) +
                   (reply ? ": " + shown(reply) : " in time");
        }
        tick = target;
        std::string failure;
        // The reports of those ticks were published before the step's reply.
        while (std::optional<json> report =
                   inbox.next(manifest.clock.reportTopic, json(), std::chrono::milliseconds(0))) {
            if (!failure.empty() || !report->is_object() ||
                !report->value("tick", json()).is_number_unsigned()) {
                continue;
            }
            const auto recorded = reports.find((*report)["tick"].get<uint64_t>());
            if (recorded == reports.end()) {
                continue;
            }
            ++result.ticks;
            const json now = report->value("hashes", json::object());
            if (recorded->second != now) {
                failure = "first differing tick: " + std::to_string(recorded->first) +
                          " (the tick report)" + hashDifference(recorded->second, now);
            }
        }
        return failure;
    }

    const Manifest& manifest;
    const Options& options;
    ReplyInbox& inbox;
    const std::string inboxId;
    std::map<uint64_t, json> reports;  // recorded: tick -> hashes
    uint64_t tick = 0;
    uint64_t steps = 0;
};

// The recorded tick reports, by tick.
std::map<uint64_t, json> recordedReports(RecordingReader& recording, const Manifest& manifest) {
    std::map<uint64_t, json> reports;
    recording.forEach(0, [&](const RecordedMessage& message) {
        if (message.topic == manifest.clock.reportTopic && message.data.is_object() &&
            message.data.value("tick", json()).is_number_unsigned()) {
            reports[message.data["tick"].get<uint64_t>()] =
                message.data.value("hashes", json::object());
        }
        return true;
    });
    return reports;
}

// The requests in the order of their stamps: by tick, then by module, then by
// place. A request without a recorded stamp was never answered, so most likely
// never applied (a copy sent again while the host was starting, say): it is
// left out and counted as without a recorded reply.
std::vector<std::pair<Stamp, const Request*>> stampedOrder(const std::vector<Request>& requests,
                                                           const Manifest& manifest,
                                                           const MidGameStart& start,
                                                           Result& result) {
    std::vector<std::pair<Stamp, const Request*>> order;
    for (const Request& request : requests) {
        if (const std::optional<Stamp> recorded = stampOf(request.recordedReply)) {
            if (start.holds(manifest.modules[request.module].name, recorded->tick,
                            recorded->place)) {
                ++result.beforeCheckpoint;  // in the checkpoint's states already
                continue;
            }
            order.emplace_back(*recorded, &request);
        } else {
            ++result.unmatched;
        }
    }
    sortByStamp(order, [](const std::pair<Stamp, const Request*>& item) {
        return RequestStamp{item.first.tick, item.second->module, item.first.place};
    });
    return order;
}

}  // namespace

Result run(RecordingReader& recording, Manifest manifest, const Options& options) {
    const std::vector<Request> requests = recordedRequests(recording, manifest);
    const MidGameStart start = midGameStartOf(recording);

    // Only the modules: the session's messages come from the file, not from NATS.
    manifest.hasNats = false;
    ModuleHostOptions hostOptions;
    hostOptions.watchPlugins = false;
    hostOptions.applyLogSettings = false;
    hostOptions.endpointPrefix = "verify-" + std::to_string(::getpid()) + "-";
    Result result;
    std::optional<ClockedReplay> clocked;
    std::vector<std::pair<Stamp, const Request*>> order;
    if (start.holdsOne()) {
        if (!manifest.hasClock) {
            result.failure = "the recording starts mid-game (at tick " +
                             std::to_string(start.tick) +
                             "): only a manifest with a \"clock\" starts from its checkpoint";
            return result;
        }
        hostOptions.checkpoint = start.checkpoint;
        result.checkpointTick = start.tick;
    }
    if (manifest.hasClock) {
        manifest.clock.mode = "paused";  // stepped from here
        order = stampedOrder(requests, manifest, start, result);
    } else {
        for (const Request& request : requests) {
            order.emplace_back(Stamp{}, &request);
        }
    }
    IntraIOManager& router = IntraIOManager::getInstance();
    const std::string inboxId = hostOptions.endpointPrefix + "inbox";
    auto inbox = std::make_shared<ReplyInbox>(inboxId);
    router.registerInstance(inboxId, inbox);
    for (const ManifestModule& module : manifest.modules) {
        router.registerSubscription(inboxId, module.replyTopic, false);
    }
    if (manifest.hasClock) {
        router.registerSubscription(inboxId, manifest.clock.replyTopic, false);
        router.registerSubscription(inboxId, manifest.clock.reportTopic, false);
        clocked.emplace(manifest, options, *inbox, inboxId, recordedReports(recording, manifest));
        clocked->startAt(start.tick);
    }
    ModuleHost host(manifest, hostOptions);

    for (const auto& [stamp, requestOf] : order) {
        const Request& request = *requestOf;
        const ManifestModule& module = manifest.modules[request.module];
        if (clocked && !clocked->stepTo(stamp.tick, result)) {
            break;
        }
        router.routeMessage(inboxId, request.message.topic, request.message.data);
        ++result.requests;
        const json requestId = request.message.data.is_object()
                                   ? request.message.data.value(kRequestId, json())
                                   : json();
        const std::optional<json> reply =
            inbox->next(module.replyTopic, requestId, options.replyTimeout);
        if (!reply) {
            result.failure = "no reply: " + describe(request, module.name) +
                             " did not come within " +
                             std::to_string(options.replyTimeout.count()) + " ms";
            break;
        }
        if (!request.recordedReply) {
            ++result.unmatched;
            continue;
        }
        ++result.compared;
        const auto difference =
            firstDifference(withoutIgnored(*request.recordedReply, options.ignore),
                            withoutIgnored(*reply, options.ignore));
        if (difference) {
            const std::optional<Stamp> at = stampOf(request.recordedReply);
            const std::string where =
                clocked && at ? "first differing tick: " + std::to_string(at->tick) + " (a reply); "
                              : "";
            result.failure = where + "first difference: " + describe(request, module.name) +
                             "\n  at " + (difference->path.empty() ? "/" : difference->path) +
                             "\n  recorded: " + shown(difference->recorded) +
                             "\n  new:      " + shown(difference->now);
            if (clocked && at) {
                result.failure += clocked->statesAfter(at->tick, result);
            }
            break;
        }
    }
    if (clocked && result.failure.empty()) {
        clocked->stepTo(clocked->lastReportedTick(), result);
    }
    host.stop();
    router.removeInstance(inboxId);
    return result;
}

}  // namespace tamberline::verify

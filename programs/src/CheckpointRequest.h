// A recorder that joins a running game asks the host for its checkpoint (the
// clock's "checkpoint" control request) once it records, and notes the answer in
// the recording's meta data under "checkpoint", so that verify can start the
// modules where the game stood when the recording began. The request goes out on
// this process's bus (the recorder's bridge exports the control topic); the
// answer is taken from the reply topic. Part of tamberline_recorder.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tamberline/IntraIOManager.h"
#include "tamberline/Recorder.h"

namespace tamberline::programs {

// The record command's options of it.
struct CheckpointOptions {
    bool skip = false;
    std::string controlTopic = "host:request";
    std::string replyTopic = "host:response";

    void addTo(CLI::App& command) {
        command.add_flag("--no-checkpoint", skip,
                         "with --nats: do not ask a running host for its checkpoint");
        command
            .add_option("--control-topic", controlTopic,
                        "with --nats: where the host's clock takes the checkpoint request")
            ->capture_default_str();
        command
            .add_option("--control-reply-topic", replyTopic,
                        "with --nats: where the host's clock answers it")
            ->capture_default_str();
    }
    // What the bridge must carry besides the recorded patterns.
    void addTopics(std::vector<std::string>& imports, std::vector<std::string>& exports) const {
        imports.push_back(replyTopic);
        exports.push_back(controlTopic);
    }
};

class CheckpointRequest {
  public:
    // How long the host has to answer before the recording is said to have none.
    static constexpr std::chrono::seconds kWait{5};

    // Sends the request; `program` begins the lines settle writes.
    CheckpointRequest(const char* program, const CheckpointOptions& options)
        : program(program),
          controlTopic(options.controlTopic),
          inbox(std::make_shared<Inbox>("recorder-checkpoint-" + std::to_string(::getpid()))),
          asked(std::chrono::steady_clock::now()) {
        IntraIOManager& router = IntraIOManager::getInstance();
        router.registerInstance(inbox->getInstanceId(), inbox);
        router.registerSubscription(inbox->getInstanceId(), options.replyTopic, false);
        router.routeMessage(inbox->getInstanceId(), controlTopic,
                            {{"type", "checkpoint"}, {"request_id", inbox->getInstanceId()}});
    }
    ~CheckpointRequest() { IntraIOManager::getInstance().removeInstance(inbox->getInstanceId()); }
    CheckpointRequest(const CheckpointRequest&) = delete;
    CheckpointRequest& operator=(const CheckpointRequest&) = delete;

    // Notes the host's checkpoint in `recorder`'s file once it came, saying so on
    // standard error; says once when none came in time or the host refused.
    void settle(Recorder& recorder) {
        if (settled) {
            return;
        }
        std::optional<nlohmann::json> answer;
        {
            std::lock_guard<std::mutex> lock(inbox->mutex);
            answer = inbox->answer;
        }
        if (!answer && std::chrono::steady_clock::now() - asked < kWait) {
            return;
        }
        settled = true;
        if (!answer) {
            std::fprintf(stderr,
                         "%s: no host answered the checkpoint request on '%s' within %d s: the "
                         "recording starts without one (as it should from a game's first tick)\n",
                         program, controlTopic.c_str(), static_cast<int>(kWait.count()));
            return;
        }
        const auto checkpoint = answer->find("checkpoint");
        if (checkpoint == answer->end() || !checkpoint->is_object()) {
            const nlohmann::json why = answer->value("error", nlohmann::json(answer->dump()));
            std::fprintf(stderr, "%s: the host gave no checkpoint: %s\n", program,
                         why.is_string() ? why.get<std::string>().c_str() : why.dump().c_str());
            return;
        }
        recorder.note("checkpoint", *checkpoint);
        std::fprintf(stderr, "%s: the host's checkpoint at tick %s is in the recording\n", program,
                     checkpoint->value("tick", nlohmann::json()).dump().c_str());
    }

  private:
    struct Inbox : IIntraIODelivery {
        explicit Inbox(std::string instanceId) : id(std::move(instanceId)) {}
        void deliverMessage(const std::string&, const nlohmann::json& data, bool) override {
            if (!data.is_object() || data.value("request_id", nlohmann::json()) != id) {
                return;  // another asker's
            }
            std::lock_guard<std::mutex> lock(mutex);
            if (!answer) {
                answer = data;
            }
        }
        const std::string& getInstanceId() const override { return id; }

        const std::string id;  // also the request's "request_id"
        std::mutex mutex;
        std::optional<nlohmann::json> answer;  // guarded by mutex
    };

    const char* program;
    const std::string controlTopic;
    std::shared_ptr<Inbox> inbox;
    const std::chrono::steady_clock::time_point asked;
    bool settled = false;
};

}  // namespace tamberline::programs

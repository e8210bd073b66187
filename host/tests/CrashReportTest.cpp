// What a process dying by a signal inside a module says: one line naming the
// module and the request's topic, then the same death it would have died.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HostTestSupport.h"
#include "tamberline/CrashReport.h"
#include "tamberline/ModuleService.h"

namespace {

using nlohmann::json;

// Dies on {"type": "die", "signal": N} by raising N, as a faulting module would.
class Dying : public tamberline::state_revision::IModule {
  public:
    void initialize(const json&) override {}
    void shutdown() override {}
    json process(const json& request) override {
        if (request.value("type", "") == "die") {
            std::raise(request.at("signal").get<int>());
        }
        return {{"ok", true}};
    }
    json getState() override { return json::object(); }
    void setState(const json&) override {}
    std::string getName() const override { return "dying"; }
};

struct Death {
    int signal = 0;
    std::string standardError;
};

// Runs `body` in a child whose standard error is collected.
template <typename Body>
Death inChild(Body body) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        throw std::runtime_error("pipe");
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        tamberline::installCrashReport("tamberline_host");
        body();
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    Death death;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        death.standardError.append(buffer, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    death.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return death;
}

void serveAndAsk(int signal) {
    auto endpoint = hosttest::endpoint("crash");
    tamberline::ModuleService::Options options;
    options.requestTopic = "economy:request";
    options.replyTopic = "economy:response";
    options.name = "economy";
    tamberline::ModuleService service(
        endpoint, tamberline::HostedModule::wrap(std::make_unique<Dying>()), options);
    hosttest::Client client("economy:request", "economy:response");
    client.send({{"type", "die"}, {"signal", signal}});
    client.next(std::chrono::seconds(30));  // never answered: the process dies first
}

}  // namespace

TEST(CrashReport, ADeathInsideAModuleNamesItAndTheRequestTopicThenDiesTheSameWay) {
    for (int signal : {SIGSEGV, SIGABRT, SIGFPE}) {
        SCOPED_TRACE(signal);
        const Death death = inChild([signal] { serveAndAsk(signal); });
        EXPECT_EQ(death.signal, signal);
        const std::string name = signal == SIGSEGV   ? "SIGSEGV"
                                 : signal == SIGABRT ? "SIGABRT"
                                                     : "SIGFPE";
        EXPECT_NE(death.standardError.find("tamberline_host: module 'economy' died handling a "
                                           "request on 'economy:request' (" +
                                           name + ")\n"),
                  std::string::npos)
            << death.standardError;
    }
}

TEST(CrashReport, ADeathOutsideAnyModuleAddsNoLineAndAScopeThatEndedNamesNothing) {
    const Death death = inChild([] {
        {
            const tamberline::CrashScope inside("economy", "handling a request on",
                                                "economy:request");
        }
        std::raise(SIGSEGV);
    });
    EXPECT_EQ(death.signal, SIGSEGV);
    EXPECT_EQ(death.standardError.find("died"), std::string::npos) << death.standardError;
}

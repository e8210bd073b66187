// A NATS cluster on loopback for the tests and benchmarks: nats-servers on free
// ports, each routed to every other, with a monitoring port each. The cluster is
// ready once every node's monitoring endpoint lists a route to every other node,
// so a message published on one node can reach a subscriber on any other (once
// that subscriber's interest has crossed the routes, which callers decide by
// a message that comes back). Stops its servers when destroyed. Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "NatsServerProcess.h"

namespace tamberline::testing {

// The body of an HTTP GET of `path` on 127.0.0.1:port, or "" when there is no
// answer within `timeout` or it is not "200 OK".
std::string httpGet(int port, const std::string& path, std::chrono::milliseconds timeout);

class NatsCluster {
  public:
    // Starts `nodes` servers in `scratchDirectory`, each with `configText` (see
    // NatsServerProcess), and waits until every route is up. Throws
    // std::runtime_error when a server does not start or the routes do not
    // come up within `timeout`.
    explicit NatsCluster(const std::string& scratchDirectory, size_t nodes = 3,
                         const std::string& configText = "",
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~NatsCluster();
    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    size_t size() const { return servers.size(); }
    // Node `index` modulo the size, so that callers can deal clients out in turn.
    NatsServerProcess& node(size_t index) { return *servers[index % servers.size()]; }
    std::string url(size_t index) const { return servers[index % servers.size()]->url(); }
    // A monitoring endpoint of node `index` ("/routez", "/varz", ...) as JSON;
    // null when it does not answer.
    nlohmann::json monitor(size_t index, const std::string& path) const;
    // The ids of the servers node `index` has a route to right now.
    std::vector<std::string> routedTo(size_t index) const;

  private:
    bool routesUp() const;

    std::vector<std::unique_ptr<NatsServerProcess>> servers;
    std::vector<int> monitorPorts;
};

}  // namespace tamberline::testing

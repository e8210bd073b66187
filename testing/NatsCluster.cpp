#include "NatsCluster.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace tamberline::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Closes its descriptor at every way out.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

bool waitReady(int fd, short events, Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd ready{fd, events, 0};
    return left > 0 && ::poll(&ready, 1, static_cast<int>(left)) == 1;
}

}  // namespace

std::string httpGet(int port, const std::string& path, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    Socket socket;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket.fd < 0 ||
        ::connect(socket.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return "";
    }
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    size_t written = 0;
    while (written < request.size()) {
        if (!waitReady(socket.fd, POLLOUT, deadline)) {
            return "";
        }
        const ssize_t sent =
            ::send(socket.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (sent <= 0) {
            return "";
        }
        written += static_cast<size_t>(sent);
    }
    std::string response;
    for (;;) {
        if (!waitReady(socket.fd, POLLIN, deadline)) {
            return "";
        }
        char chunk[4096];
        const ssize_t got = ::recv(socket.fd, chunk, sizeof chunk, 0);
        if (got < 0) {
            return "";
        }
        if (got == 0) {
            break;
        }
        response.append(chunk, static_cast<size_t>(got));
    }
    const size_t bodyAt = response.find("\r\n\r\n");
    if (bodyAt == std::string::npos || response.compare(0, 7, "HTTP/1.") != 0 ||
        response.compare(8, 5, " 200 ") != 0) {
        return "";
    }
    return response.substr(bodyAt + 4);
}

NatsCluster::NatsCluster(const std::string& scratchDirectory, size_t nodes,
                         const std::string& configText, std::chrono::milliseconds timeout) {
    std::vector<int> routePorts;
    for (size_t i = 0; i < nodes; ++i) {
        routePorts.push_back(freeLoopbackPort());
        monitorPorts.push_back(freeLoopbackPort());
    }
    for (size_t i = 0; i < nodes; ++i) {
        std::string routes;
        for (size_t other = 0; other < nodes; ++other) {
            if (other != i) {
                routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                          std::to_string(routePorts[other]);
            }
        }
        std::vector<std::string> args = {"--cluster_name",
                                         "tamberline-test",
                                         "--cluster",
                                         "nats://127.0.0.1:" + std::to_string(routePorts[i]),
                                         "-m",
                                         std::to_string(monitorPorts[i])};
        if (!routes.empty()) {
            args.push_back("--routes");
            args.push_back(routes);
        }
        servers.push_back(std::make_unique<NatsServerProcess>(scratchDirectory, configText, args));
    }
    const auto deadline = Clock::now() + timeout;
    while (!routesUp()) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the cluster's routes did not come up within " +
                                     std::to_string(timeout.count()) + " ms");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

NatsCluster::~NatsCluster() = default;

nlohmann::json NatsCluster::monitor(size_t index, const std::string& path) const {
    const std::string body =
        httpGet(monitorPorts[index % monitorPorts.size()], path, std::chrono::seconds(5));
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json() : parsed;
}

std::vector<std::string> NatsCluster::routedTo(size_t index) const {
    std::vector<std::string> ids;
    const nlohmann::json routez = monitor(index, "/routez");
    if (routez.is_object() && routez.contains("routes") && routez["routes"].is_array()) {
        for (const nlohmann::json& route : routez["routes"]) {
            ids.push_back(route.value("remote_id", std::string()));
        }
    }
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

bool NatsCluster::routesUp() const {
    std::vector<std::string> ids;
    for (size_t i = 0; i < servers.size(); ++i) {
        const nlohmann::json varz = monitor(i, "/varz");
        if (!varz.is_object() || !varz.contains("server_id")) {
            return false;
        }
        ids.push_back(varz["server_id"].get<std::string>());
    }
    for (size_t i = 0; i < servers.size(); ++i) {
        std::vector<std::string> others;
        for (size_t other = 0; other < servers.size(); ++other) {
            if (other != i) {
                others.push_back(ids[other]);
            }
        }
        std::sort(others.begin(), others.end());
        if (routedTo(i) != others) {
            return false;
        }
    }
    return true;
}

}  // namespace tamberline::testing

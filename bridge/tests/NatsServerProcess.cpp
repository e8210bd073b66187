#include "NatsServerProcess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#ifndef TAMBERLINE_NATS_SERVER
#define TAMBERLINE_NATS_SERVER "nats-server"
#endif

namespace tamberline::testing {

void makeTestCertificates(const std::string& directory) {
    const std::vector<std::string> key = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
    const auto openssl = [&](std::vector<std::string> args, bool newKey) {
        if (newKey) {
            args.insert(args.begin() + 1, key.begin(), key.end());
        }
        runOrThrow("openssl", args, directory);
    };
    std::ofstream(directory + "/server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
    std::ofstream(directory + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    for (const std::string ca : {"ca", "other-ca"}) {
        openssl({"req", "-x509", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
                 "/CN=" + ca},
                true);
    }
    for (const std::string leaf : {"server", "client"}) {
        openssl({"req", "-keyout", leaf + ".key", "-out", leaf + ".csr", "-subj", "/CN=" + leaf},
                true);
        openssl({"x509", "-req", "-in", leaf + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-out", leaf + ".pem", "-extfile", leaf + ".ext"},
                false);
    }
}

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Binding to port 0 makes the kernel pick an unused port; getsockname then overwrites this
    // address with the one chosen.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("no free loopback port");
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

bool waitUntilAccepting(int port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The test comes last, so even a zero timeout makes one attempt. Each attempt uses a new
    // socket, because one whose connect failed can't be relied on for another.
    do {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(port);
        const bool accepted =
            fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) {
            ::close(fd);
        }
        if (accepted) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (Clock::now() < deadline);
    return false;
}

// ----------------------------------------------------------- NatsServerProcess

NatsServerProcess::NatsServerProcess(const std::string& scratchDirectory,
                                     const std::string& configText,
                                     const std::vector<std::string>& extraArgs, int port)
    : scratch(scratchDirectory), listenPort(port == 0 ? freeLoopbackPort() : port) {
    args = {"-a", "127.0.0.1",
            "-p", std::to_string(listenPort),
            "-l", scratch + "/nats-" + std::to_string(listenPort) + ".log"};
    if (!configText.empty()) {
        const std::string path = scratch + "/nats-" + std::to_string(listenPort) + ".conf";
        std::ofstream(path) << configText;
        args.push_back("-c");
        args.push_back(path);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    start();
}

NatsServerProcess::~NatsServerProcess() {
    stop();
}

void NatsServerProcess::start() {
    process.emplace(TAMBERLINE_NATS_SERVER, args);
    // A bound only for a server that never comes up: a busy machine may take long.
    if (!waitUntilAccepting(listenPort, std::chrono::seconds(30))) {
        process.reset();
        throw std::runtime_error("nats-server did not start on port " + std::to_string(listenPort));
    }
}

void NatsServerProcess::stop() {
    if (process) {
        process->stop(SIGKILL);
        process.reset();
    }
}

// The old server is killed and waited for first, since the new one needs the same port.
void NatsServerProcess::restart() {
    stop();
    start();
}

}  // namespace tamberline::testing

// Real processes for the bridge's tests and benchmark: a nats-server on a free
// loopback port (child programs are run with ChildProcess.h). Each object owns
// its process and stops it when destroyed. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ChildProcess.h"

namespace tamberline::testing {

// A port on 127.0.0.1 that nothing listens on right now.
int freeLoopbackPort();
// True once something accepts connections on 127.0.0.1:port, polling until `timeout`.
bool waitUntilAccepting(int port, std::chrono::milliseconds timeout);

// Writes TLS material for 127.0.0.1 into `directory`: a CA (ca.pem, ca.key), a
// server certificate it signed (server.pem, server.key), a client certificate
// it signed (client.pem, client.key), and a second CA that signed neither
// (other-ca.pem). Throws std::runtime_error when openssl fails.
void makeTestCertificates(const std::string& directory);

class NatsServerProcess {
  public:
    // Starts nats-server on 127.0.0.1 and a free port and waits until it accepts.
    // `configText`, when not empty, is written to a file in `scratchDirectory` and
    // passed with -c; `extraArgs` are appended (cluster options). Throws
    // std::runtime_error when the server does not come up.
    explicit NatsServerProcess(const std::string& scratchDirectory,
                               const std::string& configText = "",
                               const std::vector<std::string>& extraArgs = {}, int port = 0);
    ~NatsServerProcess();

    int port() const { return listenPort; }
    // The running server's process id (to freeze it with SIGSTOP, say), or -1.
    pid_t pid() const { return process ? process->pid() : -1; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(listenPort); }
    void stop();
    // Starts the server again on the same port with the same settings.
    void restart();

  private:
    void start();

    std::string scratch;
    std::vector<std::string> args;
    int listenPort = 0;
    std::optional<ChildProcess> process;
};

}  // namespace tamberline::testing

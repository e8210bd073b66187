// Real processes for the bridge's tests and benchmark: a nats-server on a free
// loopback port, and child programs whose standard output is read line by line.
// Each object owns its process and stops it when destroyed. Not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

class ChildProcess {
  public:
    // Starts `program` with `args`; its standard output is piped to this object,
    // its standard error is inherited. Throws std::runtime_error when it cannot start.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& workingDirectory = "");
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The next line of standard output without its end of line, or nullopt at
    // end of output or after `timeout`.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout);
    // Sends `signal` and waits for the exit; returns the exit status (128 + the
    // signal for a process killed by one), or -1 when it had to be killed after `grace`.
    int stop(int signal, std::chrono::milliseconds grace = std::chrono::seconds(5));
    // Waits for the process to end by itself; the exit status, or -1 after `timeout`.
    int wait(std::chrono::milliseconds timeout);
    pid_t pid() const { return child; }

  private:
    pid_t child = -1;
    int output = -1;
    std::string buffered;
    std::optional<int> exitStatus;
};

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

    int port() const { return port_; }
    // The running server's process id (to freeze it with SIGSTOP, say), or -1.
    pid_t pid() const { return process ? process->pid() : -1; }
    std::string url() const { return "nats://127.0.0.1:" + std::to_string(port_); }
    void stop();
    // Starts the server again on the same port with the same settings.
    void restart();

  private:
    void start();

    std::string scratch;
    std::vector<std::string> args;
    int port_ = 0;
    std::optional<ChildProcess> process;
};

}  // namespace tamberline::testing

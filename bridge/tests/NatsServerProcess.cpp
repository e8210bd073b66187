#include "NatsServerProcess.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#ifndef TAMBERLINE_NATS_SERVER
#define TAMBERLINE_NATS_SERVER "nats-server"
#endif

namespace tamberline::testing {

void makeTestCertificates(const std::string& directory) {
    const auto run = [](const std::string& command) {
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
    };
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " 2>/dev/null";
    std::ofstream(directory + "/server.ext")
        << "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n";
    std::ofstream(directory + "/client.ext") << "extendedKeyUsage=clientAuth\n";
    const std::string cd = "cd '" + directory + "' && ";
    for (const char* ca : {"ca", "other-ca"}) {
        run(cd + "openssl req -x509 " + key + " -keyout " + ca + ".key -out " + ca +
            ".pem -days 2 -subj /CN=" + ca + quiet);
    }
    for (const char* leaf : {"server", "client"}) {
        run(cd + "openssl req " + key + " -keyout " + leaf + ".key -out " + leaf +
            ".csr -subj /CN=" + leaf + quiet);
        run(cd + "openssl x509 -req -in " + leaf + ".csr -CA ca.pem -CAkey ca.key " +
            "-CAcreateserial -days 2 -out " + leaf + ".pem -extfile " + leaf + ".ext" + quiet);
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

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

// ---------------------------------------------------------------- ChildProcess

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingDirectory) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        if (!workingDirectory.empty() && ::chdir(workingDirectory.c_str()) != 0) {
            ::_exit(126);
        }
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    output = pipeEnds[0];
    if (child < 0) {
        ::close(output);
        throw std::runtime_error("fork failed for " + program);
    }
}

ChildProcess::~ChildProcess() {
    stop(SIGKILL, std::chrono::seconds(5));
    if (output >= 0) {
        ::close(output);
    }
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t newline = buffered.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffered.substr(0, newline);
            buffered.erase(0, newline + 1);
            return line;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{output, POLLIN, 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t got = ::read(output, chunk, sizeof chunk);
        if (got <= 0) {
            return std::nullopt;
        }
        buffered.append(chunk, static_cast<size_t>(got));
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (exitStatus) {
        return *exitStatus;
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            exitStatus = decodeStatus(status);
            return *exitStatus;
        }
        if (done < 0 || Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (child <= 0 || exitStatus) {
        return exitStatus.value_or(-1);
    }
    ::kill(child, signal);
    const int status = wait(grace);
    if (status != -1) {
        return status;
    }
    ::kill(child, SIGKILL);
    wait(std::chrono::seconds(5));
    return -1;
}

// ----------------------------------------------------------- NatsServerProcess

NatsServerProcess::NatsServerProcess(const std::string& scratchDirectory,
                                     const std::string& configText,
                                     const std::vector<std::string>& extraArgs, int port)
    : scratch(scratchDirectory), port_(port == 0 ? freeLoopbackPort() : port) {
    args = {"-a", "127.0.0.1",
            "-p", std::to_string(port_),
            "-l", scratch + "/nats-" + std::to_string(port_) + ".log"};
    if (!configText.empty()) {
        const std::string path = scratch + "/nats-" + std::to_string(port_) + ".conf";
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
    if (!waitUntilAccepting(port_, std::chrono::seconds(5))) {
        process.reset();
        throw std::runtime_error("nats-server did not start on port " + std::to_string(port_));
    }
}

void NatsServerProcess::stop() {
    if (process) {
        process->stop(SIGKILL);
        process.reset();
    }
}

void NatsServerProcess::restart() {
    stop();
    start();
}

}  // namespace tamberline::testing

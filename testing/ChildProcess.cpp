#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tamberline::testing {

namespace {

using Clock = std::chrono::steady_clock;

int decodeStatus(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::chrono::milliseconds until(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

// Both ends of a pipe for a stream the test reads, or none for another stream.
struct PipeEnds {
    int read = -1;
    int write = -1;

    void open(const ChildStream& stream, const std::string& program) {
        int ends[2];
        if (stream.kind != ChildStream::Kind::Pipe) {
            return;
        }
        if (::pipe2(ends, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed for " + program);
        }
        read = ends[0];
        write = ends[1];
    }
    void closeBoth() {
        for (int* end : {&read, &write}) {
            if (*end >= 0) {
                ::close(*end);
                *end = -1;
            }
        }
    }
};

// In the child: only async-signal-safe calls until exec. The file is opened
// before the working directory changes, so a relative path is the test's.
bool redirect(const ChildStream& stream, int pipeWrite, int target) {
    switch (stream.kind) {
        case ChildStream::Kind::Inherit:
            return true;
        case ChildStream::Kind::Pipe:
            return ::dup2(pipeWrite, target) >= 0;
        case ChildStream::Kind::File: {
            const int fd =
                ::open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            return fd >= 0 && ::dup2(fd, target) >= 0;
        }
        case ChildStream::Kind::Descriptor:
            return ::dup2(stream.descriptor, target) >= 0;
    }
    return false;
}

// `program` as execv takes it: a name without a '/' is looked for on $PATH (in
// the test, where allocating is allowed), the first executable found.
std::string executablePath(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (program.find('/') != std::string::npos || path == nullptr) {
        return program;
    }
    std::string folders = path;
    for (size_t start = 0; start <= folders.size();) {
        const size_t end = std::min(folders.find(':', start), folders.size());
        const std::string folder = end > start ? folders.substr(start, end - start) : ".";
        const std::string candidate = folder + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return program;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::string& workingDirectory)
    : ChildProcess(program, args,
                   ChildOptions{workingDirectory, ChildStream::pipe(), ChildStream::inherit()}) {}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const ChildOptions& options) {
    PipeEnds outPipe;
    PipeEnds errPipe;
    try {
        outPipe.open(options.out, program);
        errPipe.open(options.err, program);
    } catch (...) {
        outPipe.closeBoth();
        throw;
    }
    // Everything the child reads is made before fork.
    const std::string executable = executablePath(program);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const char* directory =
        options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
    child = ::fork();
    if (child == 0) {
        if (!redirect(options.out, outPipe.write, STDOUT_FILENO) ||
            !redirect(options.err, errPipe.write, STDERR_FILENO) ||
            (directory != nullptr && ::chdir(directory) != 0)) {
            ::_exit(126);
        }
        ::execv(executable.c_str(), argv.data());
        ::_exit(127);
    }
    for (PipeEnds* ends : {&outPipe, &errPipe}) {
        if (ends->write >= 0) {
            ::close(ends->write);
            ends->write = -1;
        }
    }
    if (child < 0) {
        outPipe.closeBoth();
        errPipe.closeBoth();
        throw std::runtime_error("fork failed for " + program);
    }
    output = outPipe.read;
    errors = errPipe.read;
}

ChildProcess::~ChildProcess() {
    stop(SIGKILL, std::chrono::seconds(5));
    for (const int end : {output, errors}) {
        if (end >= 0) {
            ::close(end);
        }
    }
}

bool ChildProcess::pump(std::chrono::milliseconds timeout) {
    pollfd ready[2];
    int* ends[2];
    nfds_t count = 0;
    for (int* end : {&output, &errors}) {
        if (*end >= 0) {
            ready[count] = pollfd{*end, POLLIN, 0};
            ends[count++] = end;
        }
    }
    if (count == 0 || timeout.count() <= 0 ||
        ::poll(ready, count, static_cast<int>(timeout.count())) <= 0) {
        return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (ready[i].revents == 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t got = ::read(*ends[i], chunk, sizeof chunk);
        if (got > 0) {
            (ends[i] == &output ? outText : errText).append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(*ends[i]);
            *ends[i] = -1;
        }
    }
    return true;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const size_t newline = outText.find('\n');
        if (newline != std::string::npos) {
            std::string line = outText.substr(0, newline);
            outText.erase(0, newline + 1);
            return line;
        }
        if (output < 0 || !pump(until(deadline))) {
            return std::nullopt;
        }
    }
}

bool ChildProcess::readToEnd(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (output >= 0 || errors >= 0) {
        if (!pump(until(deadline)) && Clock::now() >= deadline) {
            return false;
        }
    }
    return true;
}

void ChildProcess::signal(int signal) {
    if (child > 0 && !waitStatus) {
        ::kill(child, signal);
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (waitStatus) {
        return decodeStatus(*waitStatus);
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) {
            waitStatus = status;
            return decodeStatus(status);
        }
        if (done < 0 || Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (child <= 0 || waitStatus) {
        return waitStatus ? decodeStatus(*waitStatus) : -1;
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

int ChildProcess::exitCode() const {
    return waitStatus && WIFEXITED(*waitStatus) ? WEXITSTATUS(*waitStatus) : -1;
}

int ChildProcess::termSignal() const {
    return waitStatus && WIFSIGNALED(*waitStatus) ? WTERMSIG(*waitStatus) : 0;
}

ChildRun runChild(const std::string& program, const std::vector<std::string>& args,
                  const ChildOptions& options, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    ChildProcess process(program, args, options);
    if (!process.readToEnd(timeout) || process.wait(until(deadline)) == -1) {
        process.stop(SIGKILL);
    }
    return {process.exitCode(), process.termSignal(), process.out(), process.err()};
}

void runOrThrow(const std::string& program, const std::vector<std::string>& args,
                const std::string& workingDirectory) {
    const ChildRun run = runChild(program, args, ChildOptions::piped(workingDirectory));
    if (run.status != 0) {
        std::string command = program;
        for (const std::string& arg : args) {
            command += " " + arg;
        }
        throw std::runtime_error("failed: " + command + ": " + run.err);
    }
}

}  // namespace tamberline::testing

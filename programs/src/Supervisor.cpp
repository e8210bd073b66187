#include "Supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tamberline/CrashReport.h"

extern char** environ;

namespace tamberline::programs {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrefix = "tamberline_host: supervisor: ";

std::string signalName(int signal) {
    if (const char* abbreviation = ::sigabbrev_np(signal)) {
        return std::string("SIG") + abbreviation;
    }
    return "signal " + std::to_string(signal);
}

// The program's own arguments and environment for execve, built before the
// fork: the child between fork and exec may only make async-signal-safe calls.
struct ChildCommand {
    std::vector<std::string> arguments;  // argv, the program's name first
    std::vector<std::string> environment;

    std::vector<char*> pointers(std::vector<std::string>& texts) {
        std::vector<char*> list;
        for (std::string& text : texts) {
            list.push_back(text.data());
        }
        list.push_back(nullptr);
        return list;
    }
};

ChildCommand commandFor(const char* program, const std::vector<std::string>& arguments, bool resume,
                        int crashFd, const DiedIn& diedIn) {
    ChildCommand command;
    command.arguments.push_back(program);
    command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
    if (resume && std::find(arguments.begin(), arguments.end(), "--resume") == arguments.end()) {
        command.arguments.push_back("--resume");
    }
    const std::string variable = std::string(kCrashReportFdVariable) + "=";
    const std::string died = std::string(kDiedInVariable) + "=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind(variable, 0) != 0 && text.rfind(died, 0) != 0) {
            command.environment.push_back(text);
        }
    }
    command.environment.push_back(variable + std::to_string(crashFd));
    if (!diedIn.module.empty()) {
        command.environment.push_back(
            died + nlohmann::json{{"module", diedIn.module}, {"topic", diedIn.topic}}.dump());
    }
    return command;
}

// One run of the game, and the pipe its crash line comes through.
struct Child {
    pid_t pid = -1;
    int crashLine = -1;  // the read end
};

// Starts the game; throws nothing: a failure to start is said and returned as -1.
Child start(const char* program, const std::vector<std::string>& arguments, bool resume,
            const DiedIn& diedIn, int results, const sigset_t& unblocked) {
    Child child;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        std::fprintf(stderr, "%scannot make a pipe: %s\n", kPrefix, std::strerror(errno));
        return child;
    }
    ChildCommand command = commandFor(program, arguments, resume, ends[1], diedIn);
    std::vector<char*> argv = command.pointers(command.arguments);
    std::vector<char*> envp = command.pointers(command.environment);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Kept open across exec; the child closes it on exec of its own children.
        ::fcntl(ends[1], F_SETFD, 0);
        if (results >= 0 && results != STDOUT_FILENO) {
            ::dup2(results, STDOUT_FILENO);
            ::close(results);
        }
        ::sigprocmask(SIG_SETMASK, &unblocked, nullptr);
        ::execve("/proc/self/exe", argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(ends[1]);
    if (pid < 0) {
        std::fprintf(stderr, "%scannot start the game: %s\n", kPrefix, std::strerror(errno));
        ::close(ends[0]);
        return child;
    }
    child.pid = pid;
    child.crashLine = ends[0];
    return child;
}

// What the dead child wrote into its pipe: its crash line without the program's
// name and the signal, e.g. "module 'economy' died handling a request on
// 'economy:request'"; empty when it died outside any module.
std::string crashLineOf(int fd) {
    std::string text;
    char buffer[1024];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
    }
    const size_t end = text.find('\n');
    std::string line = text.substr(0, end);
    const size_t from = line.find("module '");
    const size_t signal = line.rfind(" (");
    if (from == std::string::npos || signal == std::string::npos || signal < from) {
        return "";
    }
    return line.substr(from, signal - from);
}

// The module and the request's topic of a crash line's text, when it died
// handling a request.
DiedIn diedInOf(const std::string& crash) {
    constexpr std::string_view kModule = "module '";
    constexpr std::string_view kRequest = "' died handling a request on '";
    const size_t request = crash.find(kRequest);
    if (crash.rfind(kModule, 0) != 0 || request == std::string::npos || crash.back() != '\'') {
        return {};
    }
    const size_t topic = request + kRequest.size();
    return {crash.substr(kModule.size(), request - kModule.size()),
            crash.substr(topic, crash.size() - 1 - topic)};
}

int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return 128 + WTERMSIG(waitStatus);
}

}  // namespace

int superviseGame(const char* program, const std::vector<std::string>& arguments, int results) {
    sigset_t taken;
    sigemptyset(&taken);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaddset(&taken, signal);
    }
    sigset_t unblocked;
    ::sigprocmask(SIG_BLOCK, &taken, &unblocked);

    std::deque<Clock::time_point> restarts;
    bool stopping = false;
    Child child = start(program, arguments, false, DiedIn{}, results, unblocked);
    if (child.pid < 0) {
        return 1;
    }
    for (;;) {
        siginfo_t info{};
        if (::sigwaitinfo(&taken, &info) < 0) {
            continue;  // EINTR
        }
        if (info.si_signo == SIGINT || info.si_signo == SIGTERM || info.si_signo == SIGHUP) {
            stopping = stopping || info.si_signo != SIGHUP;
            ::kill(child.pid, info.si_signo);
            continue;
        }
        int waitStatus = 0;
        const pid_t ended = ::waitpid(child.pid, &waitStatus, WNOHANG);
        if (ended != child.pid) {
            continue;  // another child's SIGCHLD, or a stop and go
        }
        const std::string crash = crashLineOf(child.crashLine);
        ::close(child.crashLine);
        if (!WIFSIGNALED(waitStatus) || stopping) {
            return statusOf(waitStatus);
        }
        const std::string signal = signalName(WTERMSIG(waitStatus));
        const std::string death = crash.empty()
                                      ? "the game died by " + signal + " outside any module's call"
                                      : crash + " (" + signal + ")";
        const Clock::time_point now = Clock::now();
        while (!restarts.empty() &&
               now - restarts.front() > std::chrono::seconds(kRestartWindowSeconds)) {
            restarts.pop_front();
        }
        if (restarts.size() >= static_cast<size_t>(kMaxRestarts)) {
            std::fprintf(stderr,
                         "%s%s; the game died %d times within %d s, not restarting it again\n",
                         kPrefix, death.c_str(), kMaxRestarts + 1, kRestartWindowSeconds);
            return 1;
        }
        restarts.push_back(now);
        std::fprintf(stderr,
                     "%s%s; restarting it from its journal (restart %zu of %d within %d s)\n",
                     kPrefix, death.c_str(), restarts.size(), kMaxRestarts, kRestartWindowSeconds);
        std::fflush(stderr);
        child = start(program, arguments, true, diedInOf(crash), results, unblocked);
        if (child.pid < 0) {
            return 1;
        }
    }
}

DiedIn takeSupervisorHandover() {
    DiedIn diedIn;
    if (const char* given = std::getenv(kDiedInVariable)) {
        const nlohmann::json value = nlohmann::json::parse(given, nullptr, false);
        if (value.is_object() && value.value("module", nlohmann::json()).is_string() &&
            value.value("topic", nlohmann::json()).is_string()) {
            diedIn = {value["module"], value["topic"]};
        }
        ::unsetenv(kDiedInVariable);
    }
    const char* value = std::getenv(kCrashReportFdVariable);
    if (value == nullptr) {
        return diedIn;
    }
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    ::unsetenv(kCrashReportFdVariable);
    if (end == value || *end != '\0' || fd < 3 || fd > 65535 || ::fcntl(int(fd), F_GETFD) < 0) {
        return diedIn;  // not a pipe a supervisor handed over
    }
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    redirectCrashReport(static_cast<int>(fd));
    return diedIn;
}

}  // namespace tamberline::programs

#include "ModuleCheck.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "tamberline/ModuleStart.h"

namespace tamberline::programs {

namespace {

// The child tells its parent each phase it enters and, at a failure, the line;
// each record ends with a zero byte.
void tell(int fd, const std::string& record) {
    const std::string bytes = record + '\0';
    for (size_t written = 0; written < bytes.size();) {
        const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        written += static_cast<size_t>(count);
    }
}

[[noreturn]] void runChild(const ManifestModule& declared, int fd) {
    int status = 0;
    try {
        std::unique_ptr<HostedModule> module = startModule(
            declared, [fd](const char* phase) { tell(fd, std::string("phase ") + phase); });
        try {
            module->shutdown();
        } catch (...) {
            // Start-up never shuts a module down before serving: not its fault here.
        }
    } catch (const std::exception& error) {
        tell(fd, std::string("error ") + error.what());
        status = 2;
    }
    std::fflush(nullptr);
    // Nothing of the parent's (static destructors, exit handlers) runs twice.
    ::_exit(status);
}

std::vector<std::string> readRecords(int fd) {
    std::string bytes;
    char buffer[4096];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(count));
    }
    std::vector<std::string> records;
    for (size_t at = 0; at < bytes.size();) {
        const size_t end = bytes.find('\0', at);
        if (end == std::string::npos) {
            break;  // cut short by a death mid-record
        }
        records.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return records;
}

}  // namespace

std::string checkModuleInChild(const ManifestModule& declared) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) {
        return ModuleStartError(
                   declared.name, declared.plugin, "load",
                   std::string("cannot start a process for the check: ") + std::strerror(errno))
            .what();
    }
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe[0]);
        runChild(declared, pipe[1]);
    }
    ::close(pipe[1]);
    if (child < 0) {
        ::close(pipe[0]);
        return ModuleStartError(
                   declared.name, declared.plugin, "load",
                   std::string("cannot start a process for the check: ") + std::strerror(errno))
            .what();
    }
    const std::vector<std::string> records = readRecords(pipe[0]);
    ::close(pipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    std::string phase = "load";
    for (const std::string& record : records) {
        if (record.compare(0, 6, "error ") == 0) {
            return record.substr(6);
        }
        if (record.compare(0, 6, "phase ") == 0) {
            phase = record.substr(6);
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return "";
    }
    const std::string ending = WIFSIGNALED(status)
                                   ? "the plugin's code killed the check's process with signal " +
                                         std::to_string(WTERMSIG(status)) + " (" +
                                         strsignal(WTERMSIG(status)) + ")"
                                   : "the plugin's code ended the check's process with status " +
                                         std::to_string(WEXITSTATUS(status));
    return ModuleStartError(declared.name, declared.plugin, phase, ending).what();
}

}  // namespace tamberline::programs

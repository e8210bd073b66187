#include "ToolSupport.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <utility>

#include <fontconfig/fontconfig.h>
#include <CLI/CLI.hpp>

#include "tamberline/JsonDepth.h"

namespace tamberline::viz {

namespace {

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// A configuration is a small file; anything larger is a mistake (a device, a log,
// the wrong name), refused before it is read into memory.
constexpr std::size_t kMaxConfigBytes = 16 * 1024 * 1024;

// Reads a regular file of at most kMaxConfigBytes. Opening does not block, so a
// FIFO without a writer is refused like any other file that is not regular.
std::string readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw UsageError(systemError("cannot read config", path));
    }
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(::fdopen(fd, "rb"), &std::fclose);
    if (!in) {
        const std::string message = systemError("cannot read config", path);
        ::close(fd);
        throw UsageError(message);
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw UsageError(systemError("cannot read config", path));
    }
    if (!S_ISREG(status.st_mode)) {
        throw UsageError("cannot read config " + path + ": not a regular file");
    }
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
        if (text.size() + got > kMaxConfigBytes) {
            throw UsageError("cannot read config " + path + ": larger than " +
                             std::to_string(kMaxConfigBytes) + " bytes");
        }
        text.append(buffer, got);
    }
    if (std::ferror(in.get())) {
        throw UsageError(systemError("cannot read config", path));
    }
    return text;
}

// The permissions an ordinary new file would get; mkstemp creates 0600.
mode_t newFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

UsageError invalidConfig(const std::string& path, const std::string& reason) {
    return UsageError("invalid config" + (path.empty() ? std::string() : " " + path) + ": " +
                      reason);
}

nlohmann::json readConfigObject(const std::string& path) {
    const std::string text = readWholeFile(path);
    nlohmann::json config;
    try {
        config = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        // Parse errors, and numbers beyond the range of a double.
        throw invalidConfig(path, e.what());
    }
    if (exceedsJsonDepth(config)) {
        throw invalidConfig(path,
                            "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
    if (!config.is_object()) {
        throw invalidConfig(path, "not a JSON object");
    }
    return config;
}

namespace {

// Temporary files of outputs not yet committed, read by the signal handler. Slots
// are taken and released on the program's one thread; the handler only reads.
constexpr int kPendingSlots = 4;
struct PendingSlot {
    std::atomic<bool> used{false};
    char path[PATH_MAX] = {};
};
PendingSlot pendingSlots[kPendingSlots];

static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

extern "C" void removePendingAndReraise(int signal) {
    for (PendingSlot& slot : pendingSlots) {
        if (slot.used.load()) {
            ::unlink(slot.path);
        }
    }
    // The handler was reset on entry: once it returns, the blocked signal ends the
    // process the way it would have without the handler.
    ::raise(signal);
}

// A run ended by SIGINT, SIGTERM or SIGHUP removes its temporary files first. A
// signal the caller ignores (nohup) stays ignored.
void removePendingOnTermination() {
    static bool installed = false;
    if (installed) {
        return;
    }
    installed = true;
    struct sigaction action {};
    action.sa_handler = &removePendingAndReraise;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&action.sa_mask, signal);
    }
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction previous {};
        if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_DFL) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

// The slot now naming `path`, or -1 when none is free or the path does not fit.
int holdPending(const std::string& path) {
    if (path.size() >= PATH_MAX) {
        return -1;
    }
    for (int i = 0; i < kPendingSlots; ++i) {
        if (!pendingSlots[i].used.load()) {
            std::memcpy(pendingSlots[i].path, path.c_str(), path.size() + 1);
            pendingSlots[i].used.store(true);
            return i;
        }
    }
    return -1;
}

// Creates the temporary file from `pattern` and holds it in `slot`, with the
// terminating signals blocked in between so that none can leave it unnamed to the
// handler. Returns the descriptor, or -1 (errno set) when mkstemp fails.
int createPending(std::string& pattern, int& slot) {
    removePendingOnTermination();
    sigset_t terminating;
    sigset_t previous;
    sigemptyset(&terminating);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&terminating, signal);
    }
    ::sigprocmask(SIG_BLOCK, &terminating, &previous);
    const int fd = ::mkstemp(pattern.data());
    const int reason = errno;
    if (fd >= 0) {
        slot = holdPending(pattern);
    }
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    errno = reason;
    return fd;
}

void releasePending(int& slot) {
    if (slot >= 0) {
        pendingSlots[slot].used.store(false);
        slot = -1;
    }
}

// The file a destination names: a symbolic link stands for its target, so that
// the rename replaces the target and never the link.
std::string resolveLink(const std::string& destination) {
    struct stat link {};
    if (::lstat(destination.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        return destination;
    }
    std::unique_ptr<char, void (*)(void*)> target(::realpath(destination.c_str(), nullptr),
                                                  &std::free);
    if (!target) {
        throw UsageError(systemError("cannot write", destination) +
                         " (a symbolic link whose target cannot be resolved)");
    }
    return target.get();
}

std::filesystem::path directoryOf(const std::filesystem::path& file) {
    return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

}  // namespace

AtomicOutput::AtomicOutput(std::string path)
    : destination(std::move(path)), target(resolveLink(destination)) {
    struct stat existing {};
    const bool exists = ::stat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // Renaming over a directory fails late, and over a device it would
        // replace the device node; refuse both before any work is done.
        throw UsageError("cannot write " + destination + ": not a regular file");
    }
    const std::filesystem::path file(target);
    const std::filesystem::path directory = directoryOf(file);
    if (exists) {
        identity = {existing.st_dev, existing.st_ino, {}};
    } else {
        struct stat folder {};
        if (::stat(directory.c_str(), &folder) != 0) {
            throw UsageError(systemError("cannot write", destination));
        }
        identity = {folder.st_dev, folder.st_ino, file.filename().string()};
    }
    temporary = (directory / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = createPending(temporary, pendingSlot);
    if (fd < 0) {
        temporary.clear();
        throw UsageError(systemError("cannot write", destination));
    }
    openFile = ::fdopen(fd, "wb");
    if (openFile == nullptr || ::fchmod(fd, newFileMode()) != 0) {
        const std::string message = systemError("cannot write", destination);
        if (openFile == nullptr) {
            ::close(fd);
        }
        discard();
        throw UsageError(message);
    }
}

AtomicOutput::~AtomicOutput() {
    discard();
}

bool AtomicOutput::sameFileAs(const AtomicOutput& other) const {
    return identity.device == other.identity.device && identity.inode == other.identity.inode &&
           identity.name == other.identity.name;
}

void AtomicOutput::discard() {
    if (openFile != nullptr) {
        std::fclose(openFile);
        openFile = nullptr;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
    releasePending(pendingSlot);
}

void AtomicOutput::commit() {
    const bool written = std::fflush(openFile) == 0 && !std::ferror(openFile);
    const bool closed = std::fclose(openFile) == 0;
    openFile = nullptr;
    if (!written || !closed || std::rename(temporary.c_str(), target.c_str()) != 0) {
        const std::string message = systemError("cannot write", destination);
        discard();
        throw UsageError(message);
    }
    temporary.clear();
    releasePending(pendingSlot);
}

namespace {
cairo_status_t writeToFile(void* closure, const unsigned char* data, unsigned int length) {
    std::FILE* file = static_cast<std::FILE*>(closure);
    return std::fwrite(data, 1, length, file) == length ? CAIRO_STATUS_SUCCESS
                                                        : CAIRO_STATUS_WRITE_ERROR;
}
}  // namespace

Surface createImage(int width, int height) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height),
                    &cairo_surface_destroy);
    const cairo_status_t status = cairo_surface_status(surface.get());
    if (status != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error(std::string("cannot create the image: ") +
                                 cairo_status_to_string(status));
    }
    return surface;
}

void writePng(cairo_surface_t* surface, AtomicOutput& output) {
    cairo_status_t status = cairo_surface_status(surface);
    if (status == CAIRO_STATUS_SUCCESS) {
        status = cairo_surface_write_to_png_stream(surface, &writeToFile, output.stream());
    }
    if (status != CAIRO_STATUS_SUCCESS) {
        throw UsageError("cannot write " + output.path() + ": " + cairo_status_to_string(status));
    }
}

Progress::Progress(std::string program, std::string unit, long long total, long long minimumTotal)
    : program(std::move(program)),
      unit(std::move(unit)),
      total(total),
      step(std::max(1LL, total / 10)),
      nextReport(step),
      enabled(total >= minimumTotal && ::isatty(STDERR_FILENO) == 1) {}

void Progress::advance() {
    ++done;
    if (!enabled || (done < nextReport && done != total)) {
        return;
    }
    std::cerr << program << ": " << done << "/" << total << " " << unit << std::endl;
    nextReport += step;
}

int runTool(CLI::App& app, int argc, char** argv, const std::function<void()>& body) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }
    int status = 0;
    try {
        body();
    } catch (const UsageError& e) {
        std::cerr << app.get_name() << ": " << e.what() << std::endl;
        status = 2;
    } catch (const std::exception& e) {
        std::cerr << app.get_name() << ": " << e.what() << std::endl;
        status = 1;
    }
    // Frees cairo's and fontconfig's font caches, which otherwise stay allocated
    // until exit and hide real leaks from the leak checker. Every cairo object is
    // gone by now.
    cairo_debug_reset_static_data();
    FcFini();
    return status;
}

}  // namespace tamberline::viz

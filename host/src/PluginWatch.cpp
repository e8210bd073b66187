#include "PluginWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace tamberline::host_detail {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// How long the way to a removed file stays quiet before the owner is told to
// settle: a linker writes its output again within milliseconds of removing it.
constexpr std::chrono::milliseconds kSettle{1000};
// How many links one plugin path may lead through before the rest is not followed.
constexpr int kMaxLinks = 16;

// What happens to an entry of a watched folder.
constexpr uint32_t kEntryEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
// ... and to a plugin file itself: written and closed.
constexpr uint32_t kFileEvents = kEntryEvents | IN_CLOSE_WRITE;
// ... and to the folder: removed or moved away.
constexpr uint32_t kFolderEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;

// One name in a watched folder that matters: a plugin file (`file`), or a folder
// or link on the way to one.
struct Interest {
    bool file = false;
};

// A watched folder: the path it was watched by and the names in it that matter.
struct Folder {
    std::string path;
    std::map<std::string, Interest> names;
};

// Each folder on the way to `path` with the name in it that leads on; the last
// one names the file itself.
void addSteps(const fs::path& path, std::map<std::string, std::map<std::string, Interest>>& steps) {
    fs::path folder = path.root_path();
    const fs::path parts = path.relative_path();
    for (auto part = parts.begin(); part != parts.end(); ++part) {
        const fs::path name = *part;
        const bool last = std::next(part) == parts.end();
        Interest& interest = steps[folder.string()][name.string()];
        interest.file = interest.file || last;
        folder /= name;
    }
}

bool isLink(const std::string& folder, const char* name) {
    struct stat info {};
    const std::string path = (fs::path(folder) / name).string();
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

}  // namespace

struct PluginWatch::State {
    std::vector<std::string> paths;
    Callback changed;
    int inotifyFd = -1;
    int stopPipe[2] = {-1, -1};
    std::map<int, Folder> watched;  // by watch descriptor
    std::thread thread;
    std::mutex stopMutex;

    void arm();
    void run();
    // Reads one batch of events; what they ask for.
    struct Wanted {
        bool rearm = false;
        bool look = false;
        bool settle = false;
        bool relevant = false;
    };
    Wanted readEvents();
    void closeAll();
};

// Watches every existing folder on the way to each plugin, as given and through
// its links; folders no longer on any way are let go. Adding a folder watched
// already keeps its descriptor, so no event falls between two arms.
void PluginWatch::State::arm() {
    std::map<std::string, std::map<std::string, Interest>> steps;
    for (const std::string& path : paths) {
        fs::path current(path);
        for (int hop = 0; hop < kMaxLinks; ++hop) {
            addSteps(current, steps);
            std::error_code error;
            if (!fs::is_symlink(current, error)) {
                break;
            }
            const fs::path target = fs::read_symlink(current, error);
            if (error) {
                break;
            }
            current = (current.parent_path() / target).lexically_normal();
        }
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(path, error);
        if (!error) {
            addSteps(resolved, steps);
        }
    }
    std::map<int, Folder> next;
    for (const auto& [folder, names] : steps) {
        bool holdsFile = false;
        for (const auto& entry : names) {
            holdsFile = holdsFile || entry.second.file;
        }
        const uint32_t mask = kFolderEvents | (holdsFile ? kFileEvents : kEntryEvents);
        const int wd = ::inotify_add_watch(inotifyFd, folder.c_str(), mask);
        if (wd < 0) {
            continue;  // not there (yet): its parent's entry says when it is made
        }
        Folder& watchedFolder = next[wd];
        watchedFolder.path = folder;
        for (const auto& [name, interest] : names) {
            Interest& merged = watchedFolder.names[name];
            merged.file = merged.file || interest.file;
        }
    }
    for (const auto& entry : watched) {
        if (next.count(entry.first) == 0) {
            ::inotify_rm_watch(inotifyFd, entry.first);
        }
    }
    watched = std::move(next);
}

PluginWatch::State::Wanted PluginWatch::State::readEvents() {
    Wanted wanted;
    alignas(inotify_event) char buffer[16 * 1024];
    const ssize_t length = ::read(inotifyFd, buffer, sizeof buffer);
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if ((event->mask & IN_Q_OVERFLOW) != 0) {
            // Events were lost: look at everything again.
            wanted = {true, true, true, true};
            continue;
        }
        const auto folder = watched.find(event->wd);
        if (folder == watched.end()) {
            continue;  // a folder let go at the last arm
        }
        if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
            wanted.rearm = wanted.settle = wanted.relevant = true;
            continue;
        }
        if (event->len == 0) {
            continue;
        }
        const auto name = folder->second.names.find(event->name);
        if (name == folder->second.names.end()) {
            continue;
        }
        wanted.relevant = true;
        const bool made = (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const bool removed = (event->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        if (removed) {
            wanted.rearm = wanted.settle = true;
        }
        if (!name->second.file) {
            // A link on the way is complete at once; a folder made anew is
            // looked into once quiet, the files written into it meanwhile
            // perhaps before it was watched.
            if (made) {
                wanted.rearm = true;
                if (isLink(folder->second.path, event->name)) {
                    wanted.look = true;
                } else {
                    wanted.settle = true;
                }
            }
            continue;
        }
        if ((event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
            wanted.rearm = wanted.rearm || (event->mask & IN_MOVED_TO) != 0;
            wanted.look = true;
        } else if ((event->mask & IN_CREATE) != 0) {
            // A new link is complete at once; a new file is looked at when closed.
            if (isLink(folder->second.path, event->name)) {
                wanted.rearm = wanted.look = true;
            }
        }
    }
    return wanted;
}

void PluginWatch::State::run() {
    bool settling = false;
    Clock::time_point settleAt{};
    for (;;) {
        int timeout = -1;
        if (settling) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(settleAt - Clock::now());
            timeout = static_cast<int>(std::max<int64_t>(0, left.count()));
        }
        pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || fds[1].revents != 0) {
            return;
        }
        if (ready == 0) {
            settling = false;
            changed(Reason::Settle);
            continue;
        }
        const Wanted wanted = readEvents();
        if (wanted.rearm) {
            arm();
        }
        if (wanted.look) {
            changed(Reason::Look);
        }
        if (wanted.settle || (settling && wanted.relevant)) {
            settling = true;
            settleAt = Clock::now() + kSettle;
        }
    }
}

void PluginWatch::State::closeAll() {
    for (int* fd : {&inotifyFd, &stopPipe[0], &stopPipe[1]}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

PluginWatch::PluginWatch(std::vector<std::string> paths, Callback changed)
    : state(std::make_unique<State>()) {
    state->paths = std::move(paths);
    state->changed = std::move(changed);
    state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotifyFd < 0 || ::pipe2(state->stopPipe, O_CLOEXEC) != 0) {
        const std::string reason = systemError("cannot watch the plugin files");
        state->closeAll();
        throw std::runtime_error(reason);
    }
    state->arm();
    state->thread = std::thread([s = state.get()] { s->run(); });
}

PluginWatch::~PluginWatch() {
    stop();
}

void PluginWatch::stop() {
    std::lock_guard<std::mutex> lock(state->stopMutex);
    if (state->thread.joinable()) {
        const char stop = 1;
        while (::write(state->stopPipe[1], &stop, 1) < 0 && errno == EINTR) {
        }
        state->thread.join();
    }
    state->closeAll();
}

}  // namespace tamberline::host_detail

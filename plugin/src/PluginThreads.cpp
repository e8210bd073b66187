#include "PluginThreads.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace tamberline::details {

std::string newThreadMark() {
    static std::atomic<unsigned> next{0};
    char mark[16];
    std::snprintf(mark, sizeof mark, "tl-plugin-%05x", next.fetch_add(1) & 0xfffffu);
    return mark;
}

ThreadMarkScope::ThreadMarkScope(const std::string* mark) {
    if (mark == nullptr ||
        pthread_getname_np(pthread_self(), previousName, sizeof previousName) != 0) {
        return;
    }
    marked = pthread_setname_np(pthread_self(), mark->c_str()) == 0;
}

ThreadMarkScope::~ThreadMarkScope() {
    if (marked) {
        pthread_setname_np(pthread_self(), previousName);
    }
}

size_t threadsMarked(const std::string& mark) {
    size_t found = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
         !error && task != end; task.increment(error)) {
        std::ifstream comm(task->path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name == mark) {
            ++found;
        }
    }
    return found;
}

}  // namespace tamberline::details

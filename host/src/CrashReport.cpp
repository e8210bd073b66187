#include "tamberline/CrashReport.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

namespace tamberline {
namespace {

constexpr size_t kTextBytes = 480;

// One thread's scope: the thread's id while it is inside a module, 0 otherwise.
struct Slot {
    std::atomic<pid_t> thread{0};
    std::atomic<bool> inside{false};
    char text[kTextBytes] = {};
    size_t length = 0;
};

Slot slots[kCrashReportThreads];
char programName[64] = "tamberline";
size_t programLength = std::strlen("tamberline");
int lineFd = STDERR_FILENO;

pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The alternate stack of a thread that entered a scope, released when it ends.
struct AlternateStack {
    std::unique_ptr<char[]> memory;
    int slot = -1;

    AlternateStack() {
        const size_t size = std::max<size_t>(SIGSTKSZ, 64 * 1024);
        memory.reset(new (std::nothrow) char[size]);
        if (memory) {
            stack_t stack{};
            stack.ss_sp = memory.get();
            stack.ss_size = size;
            if (::sigaltstack(&stack, nullptr) != 0) {
                memory.reset();
            }
        }
        const pid_t self = currentThread();
        for (int i = 0; i < kCrashReportThreads; ++i) {
            pid_t free = 0;
            if (slots[i].thread.compare_exchange_strong(free, self)) {
                slot = i;
                break;
            }
        }
    }
    ~AlternateStack() {
        if (slot >= 0) {
            slots[slot].inside.store(false);
            slots[slot].thread.store(0);
        }
        if (memory) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
    }
};

void append(char* out, size_t& length, size_t capacity, std::string_view text) {
    const size_t room = capacity - length;
    const size_t taken = std::min(room, text.size());
    std::memcpy(out + length, text.data(), taken);
    length += taken;
}

const char* signalName(int signal) {
    switch (signal) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "a signal";
    }
}

void writeAll(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t written = ::write(fd, bytes, length);
        if (written <= 0) {
            return;
        }
        bytes += written;
        length -= static_cast<size_t>(written);
    }
}

void onFatalSignal(int signal) {
    const pid_t self = currentThread();
    for (Slot& slot : slots) {
        if (slot.thread.load(std::memory_order_relaxed) == self &&
            slot.inside.load(std::memory_order_acquire)) {
            char line[kTextBytes + 160];
            size_t length = 0;
            append(line, length, sizeof line, std::string_view(programName, programLength));
            append(line, length, sizeof line, ": ");
            append(line, length, sizeof line, std::string_view(slot.text, slot.length));
            append(line, length, sizeof line, " (");
            append(line, length, sizeof line, signalName(signal));
            append(line, length, sizeof line, ")\n");
            writeAll(lineFd, line, length);
            break;
        }
    }
    // The handler was reset on entry: the signal now does what it would have.
    ::raise(signal);
}

}  // namespace

CrashScope::CrashScope(std::string_view module, std::string_view activity,
                       std::string_view subject) noexcept
    : slot(-1) {
    thread_local AlternateStack stack;
    if (stack.slot < 0) {
        return;
    }
    slot = stack.slot;
    Slot& mine = slots[slot];
    mine.inside.store(false, std::memory_order_relaxed);
    size_t length = 0;
    append(mine.text, length, kTextBytes, "module '");
    append(mine.text, length, kTextBytes, module.substr(0, 128));
    append(mine.text, length, kTextBytes, "' died ");
    append(mine.text, length, kTextBytes, activity.substr(0, 100));
    if (!subject.empty()) {
        append(mine.text, length, kTextBytes, " '");
        append(mine.text, length, kTextBytes, subject.substr(0, 200));
        append(mine.text, length, kTextBytes, "'");
    }
    mine.length = length;
    mine.inside.store(true, std::memory_order_release);
}

CrashScope::~CrashScope() {
    if (slot >= 0) {
        slots[slot].inside.store(false, std::memory_order_release);
    }
}

void redirectCrashReport(int fd) noexcept {
    lineFd = fd >= 0 ? fd : STDERR_FILENO;
}

bool installCrashReport(std::string_view program) noexcept {
    programLength = 0;
    append(programName, programLength, sizeof programName, program);
    struct sigaction action {};
    action.sa_handler = onFatalSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER | SA_ONSTACK;
    bool installed = true;
    for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        installed = ::sigaction(signal, &action, nullptr) == 0 && installed;
    }
    return installed;
}

}  // namespace tamberline

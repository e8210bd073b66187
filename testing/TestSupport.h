// Helpers shared by the tests of every area: unique endpoint ids (a logger name can
// be registered only once per process), a sink that records what a logger wrote,
// capture of the standard streams (and of the standard error descriptor),
// scratch directories, a private $TMPDIR for the
// private copies a loader makes, a bounded wait for a condition, whole-file reads
// and in-place rewrites, and a shell command run to its end (ChildProcess.h runs
// programs without one).
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "ChildProcess.h"

namespace tamberline::testing {

namespace fs = std::filesystem;

// Polls `condition` every `poll` until it holds or `bound` has passed; true when it
// held. What a test waits for is an event on another thread or process; the bound
// is only the safety net that turns a hang into a failure.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::milliseconds bound,
               std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
    return true;
}

// Runs `command` with the shell to its end: its exit status (-1 when it did not
// exit normally) and what it wrote to standard output. The command redirects
// standard error itself ("2>&1 >/dev/null" reads the errors alone).
inline std::pair<int, std::string> runShell(const std::string& command) {
    const ChildRun run =
        runChild("/bin/sh", {"-c", command}, ChildOptions{"", ChildStream::pipe(), {}});
    return {run.status, run.out};
}

// The file's bytes; empty when it cannot be read.
inline std::string readBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rewrites the file's contents in place, keeping its inode, as a linker or cp does.
inline void writeInPlace(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string uniqueId(const std::string& stem) {
    static std::atomic<int> counter{0};
    return stem + "-" + std::to_string(counter.fetch_add(1));
}

inline std::string endpointLoggerName(const std::string& id) {
    return "IntraIO[" + id + "]";
}

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;

    bool operator==(const LogLine& other) const {
        return level == other.level && text == other.text;
    }
};

inline std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    const auto name = spdlog::level::to_string_view(line.level);
    return out << std::string(name.data(), name.size()) << "|" << line.text;
}

// Keeps every line a logger hands it, in order, whatever its level.
class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    static LogLine line(spdlog::level::level_enum level, const std::string& text) {
        return {level, text};
    }
    std::vector<LogLine> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept;
    }
    bool contains(spdlog::level::level_enum level, const std::string& text) {
        auto all = lines();
        return std::find(all.begin(), all.end(), LogLine{level, text}) != all.end();
    }
    size_t count(const std::string& text) {
        auto all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(),
                                                 [&](const LogLine& l) { return l.text == text; }));
    }
    size_t countStartingWith(const std::string& prefix) {
        auto all = lines();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const LogLine& l) {
            return l.text.compare(0, prefix.size(), prefix) == 0;
        }));
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        kept.clear();
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        kept.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

  private:
    std::vector<LogLine> kept;  // guarded by mutex_
};

// Attaches a recording sink to `logger` (a bus logger: tamberline::findBusLogger)
// for the test's duration. Throws std::invalid_argument for a null logger.
inline std::shared_ptr<RecordingSink> recordLogger(const std::shared_ptr<spdlog::logger>& logger) {
    if (logger == nullptr) {
        throw std::invalid_argument("recordLogger: no such logger");
    }
    auto sink = std::make_shared<RecordingSink>();
    sink->set_level(spdlog::level::trace);
    logger->sinks().push_back(sink);
    return sink;
}

// Redirects std::cout and std::cerr into strings while it lives.
class OutputCapture {
  public:
    OutputCapture()
        : oldOut(std::cout.rdbuf(outStream.rdbuf())), oldErr(std::cerr.rdbuf(errStream.rdbuf())) {}
    ~OutputCapture() {
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string out() const { return outStream.str(); }
    std::string err() const { return errStream.str(); }
    // Standard output so far, which is then forgotten.
    std::string takeOut() {
        std::string text = outStream.str();
        outStream.str("");
        return text;
    }

  private:
    std::ostringstream outStream;
    std::ostringstream errStream;
    std::streambuf* oldOut;
    std::streambuf* oldErr;
};

// Sends everything written to the standard error descriptor (the bridge's log
// lines included) to a file while it lives.
class StandardErrorToFile {
  public:
    explicit StandardErrorToFile(std::string path) : location(std::move(path)) {
        std::fflush(stderr);
        saved = ::dup(STDERR_FILENO);
        const int file = ::open(location.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
    }
    ~StandardErrorToFile() { restore(); }
    StandardErrorToFile(const StandardErrorToFile&) = delete;
    StandardErrorToFile& operator=(const StandardErrorToFile&) = delete;

    // Restores standard error and returns what was written meanwhile.
    std::string finish() {
        restore();
        std::ifstream in(location, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

  private:
    void restore() {
        if (saved >= 0) {
            std::fflush(stderr);
            ::dup2(saved, STDERR_FILENO);
            ::close(saved);
            saved = -1;
        }
    }
    std::string location;
    int saved = -1;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (fs::temp_directory_path() / "tamberline-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot create a scratch directory");
        }
        location = pattern;
    }
    ~ScratchDir() {
        std::error_code ignored;
        fs::remove_all(location, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return location; }

  private:
    fs::path location;
};

// Points $TMPDIR, where a loader writes its private copies of shared objects, at a
// directory of its own while it lives, so a test sees which copies exist.
class SnapshotDir {
  public:
    explicit SnapshotDir(fs::path directory) : folder(std::move(directory)) {
        fs::create_directories(folder);
        if (const char* old = std::getenv("TMPDIR")) {
            oldValue = old;
            hadOldValue = true;
        }
        setenv("TMPDIR", folder.c_str(), 1);
    }
    ~SnapshotDir() {
        if (hadOldValue) {
            setenv("TMPDIR", oldValue.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    SnapshotDir(const SnapshotDir&) = delete;
    SnapshotDir& operator=(const SnapshotDir&) = delete;

    // The copies on disk, in name order.
    std::vector<std::string> files() const {
        std::vector<std::string> found;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            found.push_back(entry.path().string());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    // The copies mapped into this process (whether or not still on disk), in name
    // order, read from /proc/self/maps.
    std::vector<std::string> mapped() const {
        const std::string prefix = folder.string() + "/";
        const std::string deleted = " (deleted)";
        std::vector<std::string> found;
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);) {
            const std::size_t start = line.find(prefix);
            if (start == std::string::npos) {
                continue;
            }
            std::string path = line.substr(start);
            if (path.size() > deleted.size() &&
                path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
                path.resize(path.size() - deleted.size());
            }
            found.push_back(path);
        }
        std::sort(found.begin(), found.end());
        found.erase(std::unique(found.begin(), found.end()), found.end());
        return found;
    }

  private:
    fs::path folder;
    std::string oldValue;
    bool hadOldValue = false;
};

}  // namespace tamberline::testing

#include "ProgramRun.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <cairo.h>
#include <gtest/gtest.h>

namespace tamberline::viz::testing {

// workDir is derived from root, so root has to be declared before it: members are initialised in
// declaration order.
ScratchDir::ScratchDir() : workDir(root.path() / "work") {
    std::filesystem::create_directory(workDir);
}

std::filesystem::path ScratchDir::write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = workDir / name;
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the path is handed to a program.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

std::set<std::string> ScratchDir::entries() const {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(workDir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

namespace {

using tamberline::testing::ChildOptions;
using tamberline::testing::ChildProcess;
using tamberline::testing::ChildStream;

// A safety net only: every run ends long before it.
constexpr std::chrono::minutes kRunBound{5};

// Everything written to the terminal until its last writer is gone.
std::string drainTerminal(int master) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    // On Linux the read fails with EIO once the last writer has closed the terminal, which ends
    // the loop. An interrupted read is retried and appends nothing.
    while ((got = ::read(master, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        text.append(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return text;
}
}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args,
                     const ScratchDir& dir, bool stderrTerminal) {
    const std::string outPath = (dir.work().parent_path() / "stdout").string();
    const std::string errPath = (dir.work().parent_path() / "stderr").string();
    int master = -1;
    int terminal = -1;
    if (stderrTerminal && ::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
        ADD_FAILURE() << "cannot open a pseudo-terminal";
        return {};
    }
    const ChildOptions options{
        dir.work().string(), ChildStream::file(outPath),
        stderrTerminal ? ChildStream::fromDescriptor(terminal) : ChildStream::file(errPath)};
    RunResult result;
    std::optional<ChildProcess> child;
    try {
        child.emplace(program, args, options);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "cannot run " << program << ": " << error.what();
    }
    if (stderrTerminal) {
        ::close(terminal);
        result.err = child ? drainTerminal(master) : "";
        ::close(master);
    }
    if (!child || child->wait(kRunBound) == -1) {
        ADD_FAILURE() << "cannot run " << program;
        return result;
    }
    result.status = child->exitCode();
    result.out = readFile(outPath);
    if (!stderrTerminal) {
        result.err = readFile(errPath);
    }
    return result;
}

namespace {
std::size_t hiddenEntries(const ScratchDir& dir) {
    std::size_t count = 0;
    for (const std::string& name : dir.entries()) {
        count += name.front() == '.' ? 1 : 0;
    }
    return count;
}

// A pipe whose buffer is full: a blocking write to [1] waits until [0] is read.
bool fullPipe(int fds[2]) {
    // Close-on-exec drops both pipe ends in the started program; the copy that dup2 puts on
    // standard output does not inherit the flag and stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    const int flags = ::fcntl(fds[1], F_GETFL);
    ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
    // Non-blocking mode lets the filling stop with EAGAIN where it would otherwise hang. The old
    // flags are then restored, as the child shares them and its writes have to block.
    const std::string block(4096, 'x');
    while (::write(fds[1], block.data(), block.size()) > 0) {
    }
    ::fcntl(fds[1], F_SETFL, flags);
    return errno == EAGAIN;
}
}  // namespace

int signalWhileStalled(const std::string& program, const std::vector<std::string>& args,
                       const ScratchDir& dir, std::size_t temporaries, int signal) {
    int out[2];
    if (!fullPipe(out)) {
        ADD_FAILURE() << "cannot fill a pipe";
        return -1;
    }
    const std::string errPath = (dir.work().parent_path() / "stderr").string();
    ChildProcess child(program, args,
                       ChildOptions{dir.work().string(), ChildStream::fromDescriptor(out[1]),
                                    ChildStream::file(errPath)});
    ::close(out[1]);
    const bool appeared =
        tamberline::testing::waitUntil([&] { return hiddenEntries(dir) >= temporaries; },
                                       std::chrono::seconds(30), std::chrono::milliseconds(10));
    child.signal(appeared ? signal : SIGKILL);
    const bool waited = child.wait(kRunBound) != -1;
    ::close(out[0]);
    if (!appeared || !waited) {
        ADD_FAILURE() << program << ": no temporary file appeared; stderr: " << readFile(errPath);
        return -1;
    }
    return child.rawStatus();
}

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

void expectFailsWithoutWriting(const std::string& program, const FailureCase& c,
                               const std::string& configName,
                               const std::map<std::string, std::string>& kept) {
    ScratchDir dir;
    for (const auto& [name, text] : kept) {
        dir.write(name, text);
    }
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        // Only an argument that is exactly "CONFIG" writes the configuration file and becomes its
        // path.
        args.push_back(arg == "CONFIG" ? dir.write(configName, c.config).string() : arg);
    }
    // Taken after the configuration is written, so that file belongs to the expected entries.
    const std::set<std::string> before = dir.entries();
    const RunResult run = runProgram(program, args, dir);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // The name sets reveal added or removed files, the loop below changed contents.
    EXPECT_EQ(dir.entries(), before);
    for (const auto& [name, text] : kept) {
        EXPECT_EQ(readFile(dir.work() / name), text) << name;
    }
}

// Returns the pixels row by row, so (x, y) is at y * width + x. A file that cannot be decoded
// fails the test and gives an image without pixels.
Image decodePng(const std::filesystem::path& path) {
    Image image;
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        ADD_FAILURE() << "cannot decode " << path << ": "
                      << cairo_status_to_string(cairo_surface_status(surface));
        // cairo returns a surface object even on failure, and it is released like any other.
        cairo_surface_destroy(surface);
        return image;
    }
    image.width = cairo_image_surface_get_width(surface);
    image.height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    image.pixels.reserve(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
        // Rows are found by the stride in bytes, which may exceed the width of the pixels.
        const auto* row =
            reinterpret_cast<const uint32_t*>(data + static_cast<std::size_t>(y) * stride);
        for (int x = 0; x < image.width; ++x) {
            // Clears the top byte, which is alpha or unused, so 0xFFC86432 and 0x00C86432 compare
            // as the same colour.
            image.pixels.push_back(row[x] & 0x00FFFFFFu);
        }
    }
    cairo_surface_destroy(surface);
    return image;
}

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tamberline::viz::testing

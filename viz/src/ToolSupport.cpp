#include "ToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

std::string readWholeFile(const std::string& path) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
    if (!in) {
        throw UsageError(systemError("cannot read config", path));
    }
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, in.get())) > 0) {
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
    } catch (const nlohmann::json::parse_error& e) {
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

AtomicOutput::AtomicOutput(std::string path) : destination(std::move(path)) {
    struct stat existing {};
    if (::stat(destination.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
        // Renaming over a directory fails late, and over a device it would
        // replace the device node; refuse both before any work is done.
        throw UsageError("cannot write " + destination + ": not a regular file");
    }
    const std::filesystem::path target(destination);
    const std::filesystem::path directory =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        throw UsageError(systemError("cannot write", destination));
    }
    file = ::fdopen(fd, "wb");
    if (file == nullptr || ::fchmod(fd, newFileMode()) != 0) {
        const std::string message = systemError("cannot write", destination);
        if (file == nullptr) {
            ::close(fd);
        }
        discard();
        throw UsageError(message);
    }
}

AtomicOutput::~AtomicOutput() {
    discard();
}

void AtomicOutput::discard() {
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
    if (!temporary.empty()) {
        ::unlink(temporary.c_str());
        temporary.clear();
    }
}

void AtomicOutput::commit() {
    const bool written = std::fflush(file) == 0 && !std::ferror(file);
    const bool closed = std::fclose(file) == 0;
    file = nullptr;
    if (!written || !closed || std::rename(temporary.c_str(), destination.c_str()) != 0) {
        const std::string message = systemError("cannot write", destination);
        discard();
        throw UsageError(message);
    }
    temporary.clear();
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

#include "ManifestReader.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "tamberline/JsonDepth.h"

namespace tamberline::details {

namespace {

using nlohmann::json;

// The edits (a character inserted, removed, replaced, or two neighbours
// swapped) that make `a` into `b`.
size_t editDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t replace = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, replace});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

const char* const kLevels[] = {"trace", "debug", "info", "warn", "error", "critical", "off"};

}  // namespace

std::string nearestOf(const std::string& key, std::initializer_list<const char*> known) {
    constexpr size_t kLongestCompared = 64;
    if (key.size() > kLongestCompared) {
        return "";
    }
    const char* nearest = nullptr;
    size_t best = 0;
    for (const char* name : known) {
        const size_t distance = editDistance(key, name);
        const size_t allowed = std::max<size_t>(1, std::string(name).size() / 3);
        if (distance <= allowed && (nearest == nullptr || distance < best)) {
            nearest = name;
            best = distance;
        }
    }
    return nearest == nullptr ? "" : std::string(" (did you mean \"") + nearest + "\"?)";
}

std::string Reader::level(const json& parent, const std::string& member, const char* key,
                          const std::string& fallback) const {
    const std::string value = text(parent, member, key, fallback);
    for (const char* name : kLevels) {
        if (value == name) {
            return value;
        }
    }
    fail(member + "/" + key,
         "unknown log level '" + value + "' (trace, debug, info, warn, error, critical or off)");
}

// A manifest is a regular file of bounded size: a FIFO would hold the read
// forever and /dev/zero would fill memory. Opening does not wait on a FIFO.
std::string readBoundedFile(const Reader& reader, const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        reader.fail("", "cannot be read");
    }
    std::string text;
    struct stat info {};
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    bool tooLarge = regular && static_cast<uint64_t>(info.st_size) > kMaxManifestBytes;
    bool failed = false;
    if (regular && !tooLarge) {
        char buffer[1 << 16];
        for (;;) {
            const ssize_t count = ::read(fd, buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                failed = count < 0;
                break;
            }
            text.append(buffer, static_cast<size_t>(count));
            if (text.size() > kMaxManifestBytes) {  // it grew while being read
                tooLarge = true;
                break;
            }
        }
    }
    ::close(fd);
    if (!regular) {
        reader.fail("", "is not a regular file");
    }
    if (tooLarge) {
        reader.fail("", "is larger than " + std::to_string(kMaxManifestBytes) + " bytes");
    }
    if (failed) {
        reader.fail("", "cannot be read");
    }
    return text;
}

json parseFile(const Reader& reader, const std::string& path) {
    const std::string text = readBoundedFile(reader, path);
    try {
        json value = json::parse(text);
        requireJsonDepthWithinLimit(value, "Manifest");
        return value;
    } catch (const std::exception& error) {
        reader.fail("", std::string("is not valid JSON: ") + error.what());
    }
}

uint64_t bounded(const Reader& reader, const json& parent, const std::string& member,
                 const char* key, uint64_t fallback, uint64_t low, uint64_t high) {
    if (!parent.contains(key)) {
        return fallback;
    }
    const json& value = parent[key];
    if (!value.is_number_unsigned() || value.get<uint64_t>() < low ||
        value.get<uint64_t>() > high) {
        reader.fail(member + "/" + key, "must be a whole number from " + std::to_string(low) +
                                            " to " + std::to_string(high));
    }
    return value.get<uint64_t>();
}

}  // namespace tamberline::details

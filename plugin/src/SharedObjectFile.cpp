#include "SharedObjectFile.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// The ELF header of the running program, provided by the linker: a shared object must
// match it.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace tamberline::shared_object {

namespace {

std::string systemError(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Closes a file descriptor when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : descriptor(fd) {}
    ~FileDescriptor() {
        if (descriptor >= 0) {
            close(descriptor);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const { return descriptor; }
    // Closes now and reports whether the last writes reached the file.
    bool closeNow() {
        const int fd = descriptor;
        descriptor = -1;
        return close(fd) == 0;
    }

  private:
    int descriptor;
};

// The largest plugin file read: far above any module, far below what would
// strain memory, so a huge or sparse file is refused before it is read.
constexpr std::uint64_t kMaxSharedObjectBytes = 512ull * 1024 * 1024;

std::string headerDefect(const std::string& head, std::size_t fileSize);

bool sameFileState(const struct stat& a, const struct stat& b) {
    return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Reads the whole file through read(2), never through a mapping, so a file that shrinks
// under us ends the read early instead of raising a signal. Returns an empty reason on
// success. A file seen to change while it was read is refused: the bytes may mix versions.
// Opening does not wait, so a pipe at the path is refused rather than read forever.
std::string readWholeFile(const std::string& path, std::string& bytes) {
    FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat before {};
    if (file.get() < 0 || fstat(file.get(), &before) != 0) {
        return systemError("cannot open shared object file");
    }
    if (!S_ISREG(before.st_mode)) {
        return "not a regular file";
    }
    const auto fileSize = static_cast<std::uint64_t>(before.st_size);
    if (fileSize > kMaxSharedObjectBytes) {
        return "the file has " + std::to_string(fileSize) + " bytes, above the bound of " +
               std::to_string(kMaxSharedObjectBytes) + " on a plugin file";
    }
    // Its header first: a file that is no shared object for this machine is
    // refused before the rest of it is read.
    std::string head(sizeof(ElfW(Ehdr)), '\0');
    ssize_t headBytes = -1;
    do {
        headBytes = pread(file.get(), head.data(), head.size(), 0);
    } while (headBytes < 0 && errno == EINTR);
    if (headBytes < 0) {
        return systemError("cannot read shared object file");
    }
    head.resize(static_cast<std::size_t>(headBytes));
    const std::string defect = headerDefect(head, static_cast<std::size_t>(fileSize));
    if (!defect.empty()) {
        return defect;
    }
    bytes.clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = read(file.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return systemError("cannot read shared object file");
        }
        if (count == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    struct stat after {};
    if (fstat(file.get(), &after) != 0 || !sameFileState(before, after) ||
        bytes.size() != static_cast<std::size_t>(after.st_size)) {
        return "the file changed while it was being read (still being written?)";
    }
    return "";
}

// Whether [offset, offset + length) lies within a file of fileSize bytes, without overflow.
bool withinFile(std::uint64_t offset, std::uint64_t length, std::size_t fileSize) {
    return offset <= fileSize && length <= fileSize - offset;
}

std::string incomplete(const std::string& part, std::uint64_t end, std::size_t fileSize) {
    return "incomplete shared object: " + part + " ends at byte " + std::to_string(end) +
           " but the file has " + std::to_string(fileSize) +
           " bytes (truncated or still being written)";
}

// Why the loader must not be given these bytes, or an empty text when they are a complete
// shared object for this machine. The loader maps every segment from the file and touching
// a mapped page past the end of the file raises SIGBUS, so each segment's file range must
// lie within the file.
// What the ELF header alone tells against the file (`head` is its first bytes,
// fileSize its size), or an empty text.
std::string headerDefect(const std::string& head, std::size_t fileSize) {
    if (head.size() < SELFMAG || std::memcmp(head.data(), ELFMAG, SELFMAG) != 0) {
        return "not an ELF file (" + std::to_string(fileSize) + " bytes)";
    }
    ElfW(Ehdr) header{};
    if (head.size() < sizeof header) {
        return incomplete("the ELF header", sizeof header, fileSize);
    }
    std::memcpy(&header, head.data(), sizeof header);
    if (header.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS] ||
        header.e_ident[EI_DATA] != __ehdr_start.e_ident[EI_DATA] ||
        header.e_machine != __ehdr_start.e_machine) {
        return "built for another machine (ELF class " + std::to_string(header.e_ident[EI_CLASS]) +
               ", machine " + std::to_string(header.e_machine) + ")";
    }
    if (header.e_type != ET_DYN) {
        return "not a shared object (ELF type " + std::to_string(header.e_type) + ")";
    }
    return "";
}

std::string sharedObjectDefect(const std::string& image) {
    const std::string defect = headerDefect(image.substr(0, sizeof(ElfW(Ehdr))), image.size());
    if (!defect.empty()) {
        return defect;
    }
    ElfW(Ehdr) header{};
    std::memcpy(&header, image.data(), sizeof header);
    if (header.e_phentsize != sizeof(ElfW(Phdr)) || header.e_phnum == 0) {
        return "malformed program header table";
    }
    const std::uint64_t tableSize = std::uint64_t{header.e_phnum} * sizeof(ElfW(Phdr));
    if (!withinFile(header.e_phoff, tableSize, image.size())) {
        return incomplete("the program header table", header.e_phoff + tableSize, image.size());
    }
    bool loadable = false;
    for (std::size_t n = 0; n < header.e_phnum; ++n) {
        ElfW(Phdr) segment{};
        std::memcpy(&segment, image.data() + header.e_phoff + n * sizeof segment, sizeof segment);
        loadable = loadable || segment.p_type == PT_LOAD;
        if (segment.p_filesz != 0 &&
            !withinFile(segment.p_offset, segment.p_filesz, image.size())) {
            return incomplete("segment " + std::to_string(n), segment.p_offset + segment.p_filesz,
                              image.size());
        }
    }
    if (!loadable) {
        return "no loadable segment";
    }
    // The segments may all be there while what follows them is not: a build
    // with debug information keeps its sections after the segments, and the
    // section header table comes last. A file missing it was cut short.
    if (header.e_shoff != 0) {
        if (header.e_shentsize != sizeof(ElfW(Shdr))) {
            return "malformed section header table";
        }
        const std::uint64_t sections = std::uint64_t{header.e_shnum} * sizeof(ElfW(Shdr));
        if (!withinFile(header.e_shoff, sections, image.size())) {
            return incomplete("the section header table", header.e_shoff + sections, image.size());
        }
    }
    return "";
}

// Writes bytes to a new private file in the temporary directory and returns its path in
// snapshot. Returns an empty reason on success; on failure nothing is left behind.
std::string writeSnapshot(const std::string& source, const std::string& bytes,
                          std::string& snapshot) {
    std::error_code error;
    const std::filesystem::path directory = std::filesystem::temp_directory_path(error);
    if (error) {
        return "no temporary directory for a private copy: " + error.message();
    }
    const std::string name = std::filesystem::path(source).filename().string();
    std::string pattern = (directory / (name + ".snapshot-XXXXXX")).string();
    FileDescriptor file(mkostemp(pattern.data(), O_CLOEXEC));
    if (file.get() < 0) {
        return systemError("cannot create a private copy");
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t count = write(file.get(), bytes.data() + written, bytes.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            errno = count == 0 ? EIO : errno;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    if (written < bytes.size() || !file.closeNow()) {
        const std::string reason = systemError("cannot write a private copy");
        unlink(pattern.c_str());
        return reason;
    }
    snapshot = pattern;
    return "";
}

}  // namespace

std::string makePrivateCopy(const std::string& path, std::string& copyPath) {
    std::string bytes;
    std::string reason = readWholeFile(path, bytes);
    if (reason.empty()) {
        reason = sharedObjectDefect(bytes);
    }
    if (reason.empty()) {
        reason = writeSnapshot(path, bytes, copyPath);
    }
    return reason;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return text;
    }
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

std::string takeLoaderError() {
    const char* error = dlerror();
    return error != nullptr ? error : "";
}

}  // namespace tamberline::shared_object

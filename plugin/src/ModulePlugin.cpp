#include "tamberline/ModulePlugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>

#include "HostedModuleFactory.h"
#include "LinkHint.h"
#include "PluginThreads.h"
#include "SharedObjectFile.h"
#include "tamberline/ConsoleOutput.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/ModuleAbi.h"

namespace tamberline {

namespace {

// What a module's code calls of the host's libraries stays undefined in its plugin
// and is bound, when the plugin is loaded, to the program that loads it. Naming those
// calls here links them into every program that loads plugins, even one that never
// calls them itself, so that they are there for it to export.
[[maybe_unused]] __attribute__((used)) void (*const kHostServicesForPlugins[])(
    ConsoleStream, const std::string&) = {&writeConsoleLine};

PluginError refusal(const std::string& path, const std::string& reason) {
    return PluginError("Cannot load module plugin " + path + ": " + reason);
}

// Why a plugin compiled with another layout of JSON values than the host's is refused.
std::string foreignJsonAbi(const std::string& plugins) {
    return "built against another JSON ABI (" + plugins + "; this host uses " +
           TAMBERLINE_JSON_ABI_NAME + ")";
}

// A plugin compiled with another layout of JSON values misses the host's symbols of
// that layout: the JSON ABI symbol (tamberline/JsonAbi.h) or any function taking JSON,
// whose name carries the JSON library's inline namespace. The loader names the first
// it misses; the layout in that name is what the user needs to know.
std::string explainMissingJsonAbi(const std::string& loaderReason) {
    const std::string missing = "undefined symbol: ";
    const auto symbol = loaderReason.find(missing);
    if (symbol == std::string::npos) {
        return loaderReason;
    }
    const auto begin = loaderReason.find("json_abi", symbol + missing.size());
    if (begin == std::string::npos) {
        return loaderReason;
    }
    // A mangled name gives its parts' lengths before them; a C name runs to its end.
    auto digits = begin;
    while (digits > symbol + missing.size() &&
           std::isdigit(static_cast<unsigned char>(loaderReason[digits - 1])) != 0) {
        --digits;
    }
    auto end = begin;
    if (digits < begin) {
        end = begin + std::stoul(loaderReason.substr(digits, begin - digits));
    } else {
        while (end < loaderReason.size() &&
               (std::isalnum(static_cast<unsigned char>(loaderReason[end])) != 0 ||
                loaderReason[end] == '_')) {
            ++end;
        }
    }
    const std::string layout = loaderReason.substr(begin, end - begin);
    return layout == TAMBERLINE_JSON_ABI_NAME ? loaderReason : foreignJsonAbi(layout);
}

// Owns a loader handle: whatever way a load ends, the handle is closed exactly once.
class LoaderHandle {
  public:
    explicit LoaderHandle(void* handle) : handle(handle) {}
    LoaderHandle(LoaderHandle&& other) noexcept : handle(std::exchange(other.handle, nullptr)) {}
    ~LoaderHandle() {
        if (handle != nullptr) {
            dlclose(handle);
        }
    }
    LoaderHandle(const LoaderHandle&) = delete;
    LoaderHandle& operator=(const LoaderHandle&) = delete;
    LoaderHandle& operator=(LoaderHandle&&) = delete;
    void* get() const { return handle; }
    // Leaves the plugin loaded for good.
    void keep() { handle = nullptr; }

  private:
    void* handle;
};

// Opens a private copy of path and deletes the copy at once: the loader keeps its
// mapping, and nothing stays on disk however the process ends. Every symbol is bound
// now, so a plugin that needs what the host does not offer is refused here, not when
// the missing call is first made.
void* openPrivateCopy(const std::string& path) {
    std::string copy;
    const std::string reason = shared_object::makePrivateCopy(path, copy);
    if (!reason.empty()) {
        throw refusal(path, reason);
    }
    void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string loaderError = handle == nullptr ? shared_object::takeLoaderError() : "";
    unlink(copy.c_str());
    if (handle == nullptr) {
        // The loader's text starts with the file's name, which the line already gives.
        const std::string own = copy + ": ";
        const std::string reason = loaderError.compare(0, own.size(), own) == 0
                                       ? loaderError.substr(own.size())
                                       : loaderError;
        // Another JSON ABI explains any missing symbol; otherwise a module base
        // left unlinked may.
        const std::string plain = shared_object::replaceAll(reason, copy, path);
        const std::string explained = explainMissingJsonAbi(plain);
        throw refusal(path,
                      explained != plain ? explained : plain + shared_object::linkHint(reason));
    }
    return handle;
}

// The entry, checked member by member from the ABI version on: a plugin of another
// version may lay the rest out differently, so nothing else is read before it.
const tamberline_module_entry* findEntry(void* handle, const std::string& path) {
    dlerror();
    auto function = reinterpret_cast<tamberline_module_entry_function>(
        dlsym(handle, TAMBERLINE_MODULE_ENTRY_SYMBOL));
    if (function == nullptr) {
        throw refusal(path, std::string("no entry function ") + TAMBERLINE_MODULE_ENTRY_SYMBOL);
    }
    const tamberline_module_entry* entry = function();
    if (entry == nullptr) {
        throw refusal(path, "the entry function returned no entry");
    }
    if (entry->abi_version != TAMBERLINE_MODULE_ABI_VERSION) {
        throw refusal(path, "foreign ABI version " + std::to_string(entry->abi_version) +
                                " (this host loads version " +
                                std::to_string(TAMBERLINE_MODULE_ABI_VERSION) + ")");
    }
    if (entry->revision != TAMBERLINE_STATE_REVISION &&
        entry->revision != TAMBERLINE_METADATA_REVISION) {
        throw refusal(path, "unknown module revision " + std::to_string(entry->revision));
    }
    if (entry->name == nullptr || entry->create == nullptr || entry->destroy == nullptr ||
        entry->json_abi == nullptr) {
        throw refusal(path, "incomplete entry (name, create, destroy and json_abi are required)");
    }
    // Checked before any module is made: its calls take and return JSON values.
    if (std::strcmp(entry->json_abi, TAMBERLINE_JSON_ABI_NAME) != 0) {
        throw refusal(path, foreignJsonAbi(entry->json_abi));
    }
    return entry;
}

// Images kept loaded because a thread they started still runs (keptLoaded). Here,
// not a static member of ModulePlugin::Loaded, so that the library does not export it.
std::atomic<size_t> keptImages{0};

}  // namespace

// The entry points into the plugin's memory, so it is declared after the handle: it
// is never used once the handle is closed.
struct ModulePlugin::Loaded {
    Loaded(LoaderHandle handle, std::string path, const tamberline_module_entry* entry,
           std::string threadMark)
        : handle(std::move(handle)),
          path(std::move(path)),
          entry(entry),
          name(entry->name),
          createError(reinterpret_cast<tamberline_module_create_error_function>(
              dlsym(this->handle.get(), TAMBERLINE_MODULE_CREATE_ERROR_SYMBOL))),
          threadMark(std::move(threadMark)) {}
    ~Loaded() {
        const size_t running = details::threadsMarked(threadMark);
        if (running == 0) {
            return;
        }
        handle.keep();
        keptImages.fetch_add(1, std::memory_order_relaxed);
        writeConsoleLine(ConsoleStream::Error,
                         "plugin " + path + ": " + std::to_string(running) +
                             " thread(s) it started are still running after its modules' "
                             "shutdown; its code stays loaded (a module joins its threads in "
                             "shutdown)");
    }
    Loaded(const Loaded&) = delete;
    Loaded& operator=(const Loaded&) = delete;
    LoaderHandle handle;
    std::string path;
    const tamberline_module_entry* entry;
    std::string name;
    tamberline_module_create_error_function createError;  // null for a plugin without it
    std::string threadMark;                               // see PluginThreads.h
};

std::shared_ptr<ModulePlugin> ModulePlugin::load(const std::string& path) {
    // Its static constructors run as it is opened: marked as its later calls.
    std::string mark = details::newThreadMark();
    std::optional<details::ThreadMarkScope> marked(&mark);
    LoaderHandle handle(openPrivateCopy(path));
    const tamberline_module_entry* entry = findEntry(handle.get(), path);
    marked.reset();
    auto loaded = std::make_unique<Loaded>(std::move(handle), path, entry, std::move(mark));
    std::unique_ptr<ModulePlugin> plugin(new ModulePlugin(std::move(loaded)));
    return std::shared_ptr<ModulePlugin>(std::move(plugin));
}

ModulePlugin::ModulePlugin(std::unique_ptr<Loaded> loaded) : loaded(std::move(loaded)) {}

// Every module made here holds this plugin, so by now none of its code is in use and
// closing the handle may unload it.
ModulePlugin::~ModulePlugin() = default;

const std::string& ModulePlugin::path() const {
    return loaded->path;
}

const std::string& ModulePlugin::name() const {
    return loaded->name;
}

unsigned ModulePlugin::revision() const {
    return loaded->entry->revision;
}

size_t ModulePlugin::keptLoaded() {
    return keptImages.load(std::memory_order_relaxed);
}

std::unique_ptr<HostedModule> ModulePlugin::create() const {
    void* module = nullptr;
    {
        const details::ThreadMarkScope marked(&loaded->threadMark);
        module = loaded->entry->create();
    }
    if (module == nullptr) {
        const char* thrown = loaded->createError != nullptr ? loaded->createError() : nullptr;
        const std::string reason =
            thrown != nullptr && *thrown != '\0'
                ? std::string("its constructor threw: ") + thrown
                : std::string(TAMBERLINE_MODULE_ENTRY_SYMBOL) + " create returned null";
        throw PluginError("Cannot create a module from plugin " + loaded->path + ": " + reason);
    }
    return details::wrapPluginModule(module, loaded->entry->revision, loaded->entry->destroy,
                                     shared_from_this(), &loaded->threadMark);
}

}  // namespace tamberline

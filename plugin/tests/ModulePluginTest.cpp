// Loading game-module plugins: what is refused and how, what a loaded plugin leaves
// on disk and in memory, and that its module shares the host's bus.
#include "tamberline/ModulePlugin.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <cstring>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tamberline/IOFactory.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/ModuleAbi.h"

#include "PluginTestSupport.h"

// The host's own function of the name the probe plugin exports and calls.
extern "C" __attribute__((visibility("default"))) const char* tamberline_probe_build() {
    return "host";
}

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using plugintest::loadedSnapshots;
using tamberline::ModulePlugin;
using tamberline::PluginError;
using tamberline::testing::ScratchDir;

class ModulePluginTest : public ::testing::Test {
  protected:
    // A copy of a built plugin under a name of its own in the scratch directory.
    std::string copyOf(const char* built, const std::string& name, size_t keepBytes = SIZE_MAX) {
        const fs::path target = scratch.path() / name;
        std::string bytes = plugintest::readBytes(built);
        plugintest::writeInPlace(target, bytes.substr(0, std::min(keepBytes, bytes.size())));
        return target.string();
    }
    std::string loadError(const std::string& path) {
        try {
            ModulePlugin::load(path);
        } catch (const PluginError& error) {
            return error.what();
        }
        return "(loaded)";
    }

    ScratchDir scratch;
    plugintest::SnapshotDir snapshots{scratch.path() / "tmp"};
};

// Where the last loadable segment of an ELF image ends in its file.
size_t endOfSegments(const std::string& image) {
    ElfW(Ehdr) header{};
    std::memcpy(&header, image.data(), sizeof header);
    size_t end = 0;
    for (size_t n = 0; n < header.e_phnum; ++n) {
        ElfW(Phdr) segment{};
        std::memcpy(&segment, image.data() + header.e_phoff + n * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD) {
            end = std::max<size_t>(end, segment.p_offset + segment.p_filesz);
        }
    }
    return end;
}

// A file of `size` bytes that takes no room on disk.
std::string sparseFile(const fs::path& path, uint64_t size, const std::string& head) {
    plugintest::writeInPlace(path, head);
    fs::resize_file(path, size);
    return path.string();
}

TEST_F(ModulePluginTest, RefusalsNameTheFileAndReasonAndLeaveNothing) {
    const std::string image = plugintest::readBytes(PLUGIN_PROBE_A);
    const size_t segmentsEnd = endOfSegments(image);
    ElfW(Ehdr) header{};
    std::memcpy(&header, image.data(), sizeof header);
    ASSERT_LT(segmentsEnd, header.e_shoff) << "the section header table follows the segments";
    const std::string sectionsEnd =
        std::to_string(header.e_shoff + uint64_t{header.e_shnum} * header.e_shentsize);
    const std::string half =
        copyOf(PLUGIN_PROBE_A, "half.so", plugintest::readBytes(PLUGIN_PROBE_A).size() / 2);
    const std::string text = (scratch.path() / "text.so").string();
    plugintest::writeInPlace(text, "not a plugin\n");
    // The layout of a plugin compiled with JSON_DIAGNOSTICS, "json_abi_diag_v3_11_2".
    std::string diagnostics = TAMBERLINE_JSON_ABI_NAME;
    diagnostics.insert(std::string("json_abi").size(), "_diag");
    const struct {
        const char* label;
        std::string path;
        std::string reason;  // after "Cannot load module plugin <path>: "
        bool prefixOnly;
    } cases[] = {
        {"missing file", (scratch.path() / "absent.so").string(),
         "cannot open shared object file: No such file or directory", false},
        {"not ELF", text, "not an ELF file (13 bytes)", false},
        {"truncated header", copyOf(PLUGIN_PROBE_A, "header.so", 40),
         "incomplete shared object: the ELF header ends at byte 64 but the file has 40 bytes "
         "(truncated or still being written)",
         false},
        {"truncated segment", half, "incomplete shared object: ", true},
        // Whatever the build keeps after its segments (debug sections, in a
        // build with debug information), the section header table is last.
        {"whole segments, no section table", copyOf(PLUGIN_PROBE_A, "segments.so", segmentsEnd),
         "incomplete shared object: the section header table ends at byte " + sectionsEnd +
             " but the file has " + std::to_string(segmentsEnd) +
             " bytes (truncated or still being written)",
         false},
        {"6 GiB sparse file",
         sparseFile(scratch.path() / "huge.so", 6ull << 30, image.substr(0, 64)),
         "the file has 6442450944 bytes, above the bound of 536870912 on a plugin file", false},
        {"large file that is no ELF file", sparseFile(scratch.path() / "zeros.so", 300u << 20, ""),
         "not an ELF file (314572800 bytes)", false},
        {"foreign ABI version", copyOf(PLUGIN_PROBE_FOREIGN_ABI, "foreign.so"),
         "foreign ABI version 7 (this host loads version 2)", false},
        {"entry of another JSON ABI", copyOf(PLUGIN_PROBE_FOREIGN_JSON_ABI, "foreign-json.so"),
         "built against another JSON ABI (json_abi_diag_v3_11_2; this host uses " +
             std::string(TAMBERLINE_JSON_ABI_NAME) + ")",
         false},
        {"compiled with JSON_DIAGNOSTICS", copyOf(PLUGIN_PROBE_JSON_DIAGNOSTICS, "diagnostics.so"),
         "built against another JSON ABI (" + diagnostics + "; this host uses " +
             std::string(TAMBERLINE_JSON_ABI_NAME) + ")",
         false},
        {"unknown revision", copyOf(PLUGIN_PROBE_UNKNOWN_REVISION, "revision.so"),
         "unknown module revision 9", false},
        {"missing entry symbol", copyOf(PLUGIN_PROBE_NO_ENTRY, "no-entry.so"),
         "no entry function tamberline_module_entry", false},
        {"entry function that returns null", copyOf(PLUGIN_PROBE_NULL_ENTRY, "null-entry.so"),
         "the entry function returned no entry", false},
        {"entry without destroy", copyOf(PLUGIN_PROBE_NULL_DESTROY, "null-destroy.so"),
         "incomplete entry (name, create, destroy and json_abi are required)", false},
        {"symbol the host lacks", copyOf(PLUGIN_PROBE_MISSING_SYMBOL, "missing-symbol.so"),
         "undefined symbol: tamberline_fixture_missing_function", false},
    };
    for (const auto& c : cases) {
        const std::string expected = "Cannot load module plugin " + c.path + ": " + c.reason;
        const std::string line = loadError(c.path);
        if (c.prefixOnly) {
            EXPECT_EQ(line.substr(0, expected.size()), expected) << c.label;
            EXPECT_NE(line.find("(truncated or still being written)"), std::string::npos) << line;
        } else {
            EXPECT_EQ(line, expected) << c.label;
        }
        EXPECT_EQ(line.find('\n'), std::string::npos) << c.label << ": one line";
        EXPECT_EQ(snapshots.files(), std::vector<std::string>{}) << c.label << ": no snapshot file";
        EXPECT_EQ(loadedSnapshots(), 0) << c.label << ": no handle";
    }
}

// The entry's create answers null when the module's constructor throws: the exception
// never crosses the C boundary, and the host gets a clear line with its text.
TEST_F(ModulePluginTest, NullCreateIsAPluginErrorAndLeavesNothing) {
    const std::string path = copyOf(PLUGIN_PROBE_THROWING_CONSTRUCTOR, "throwing.so");
    {
        const auto plugin = ModulePlugin::load(path);
        try {
            plugin->create();
            ADD_FAILURE() << "created";
        } catch (const PluginError& error) {
            EXPECT_STREQ(error.what(), ("Cannot create a module from plugin " + path +
                                        ": its constructor threw: the probe cannot be made")
                                           .c_str());
        }
    }
    EXPECT_EQ(snapshots.files(), std::vector<std::string>{});
    EXPECT_EQ(loadedSnapshots(), 0);
}

// The snapshot is gone from disk as soon as it is open; the module keeps the plugin
// loaded after the last other reference is dropped, and its release unloads it.
TEST_F(ModulePluginTest, LoadCreateProcessAndDestroy) {
    const std::string path = copyOf(PLUGIN_PROBE_A, "probe.so");
    std::shared_ptr<ModulePlugin> plugin = ModulePlugin::load(path);
    EXPECT_EQ(plugin->path(), path);
    EXPECT_EQ(plugin->name(), "Probe");
    EXPECT_EQ(plugin->revision(), TAMBERLINE_METADATA_REVISION);
    EXPECT_EQ(snapshots.files(), std::vector<std::string>{}) << "removed once open";
    EXPECT_EQ(loadedSnapshots(), 1);

    std::unique_ptr<tamberline::HostedModule> module = plugin->create();
    plugin.reset();
    EXPECT_EQ(loadedSnapshots(), 1) << "the module keeps its plugin";
    EXPECT_EQ(module->name(), "Probe");
    EXPECT_EQ(module->revision(), TAMBERLINE_METADATA_REVISION);
    module->initialize(json::object());
    EXPECT_EQ(module->process(json{{"type", "version"}}), (json{{"version", "A"}, {"served", 1}}));
    EXPECT_TRUE(module->hasState());
    EXPECT_EQ(module->process(json{{"type", "build"}}), (json{{"build", "A"}}))
        << "the plugin binds to its own code even where the host exports the same name";
    try {
        module->process(json{{"type", "throw"}});
        ADD_FAILURE() << "did not throw";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "the probe was asked to throw") << "exceptions reach the host";
    }
    module->shutdown();
    module.reset();
    EXPECT_EQ(loadedSnapshots(), 0) << "the last module's release unloads the plugin";
}

// A rebuild rewrites the file in place while the old build runs: the old module is
// untouched, and the next load runs the new code beside it.
TEST_F(ModulePluginTest, FileRewrittenWhileLoadedServesOldThenNewCode) {
    const std::string path = copyOf(PLUGIN_PROBE_A, "probe.so");
    const auto first = ModulePlugin::load(path)->create();
    first->initialize(json::object());
    plugintest::writeInPlace(path, plugintest::readBytes(PLUGIN_PROBE_B));
    const auto second = ModulePlugin::load(path)->create();
    second->initialize(json::object());
    EXPECT_EQ(first->process(json{{"type", "version"}})["version"], "A");
    EXPECT_EQ(second->process(json{{"type", "version"}})["version"], "B");
    EXPECT_EQ(loadedSnapshots(), 2);
}

// One router per process: the plugin's module reaches the host's router, and what it
// publishes through an endpoint of its own arrives at the host's endpoint.
TEST_F(ModulePluginTest, PluginModuleSharesTheHostsRouter) {
    auto& router = tamberline::IntraIOManager::getInstance();
    const std::string id = tamberline::testing::uniqueId("plugin-host");
    std::unique_ptr<tamberline::IIO> host = tamberline::IOFactory::create("intra", id);
    host->subscribe("probe:out");
    const auto module = ModulePlugin::load(PLUGIN_PROBE_A)->create();
    module->initialize(json::object());

    const json seen = module->process(json{{"type", "router"}});
    EXPECT_EQ(seen["router"].get<std::uintptr_t>(), reinterpret_cast<std::uintptr_t>(&router));
    EXPECT_EQ(seen["active_instances"], router.getRoutingStats()["active_instances"]);

    module->process(json{{"type", "publish"},
                         {"endpoint", tamberline::testing::uniqueId("plugin-probe")},
                         {"topic", "probe:out"}});
    ASSERT_EQ(host->hasMessages(), 1);
    EXPECT_EQ(host->pullMessage().data, (json{{"from", "plugin"}}));
}

// The market plugin carries the three C entry points the market program has.
TEST_F(ModulePluginTest, EconomyPluginExportsTheMarketEntryPoints) {
    void* library = dlopen(ECONOMY_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using Create = tamberline::metadata_revision::IModule* (*)();
    using Name = const char* (*)();
    using Destroy = void (*)(tamberline::metadata_revision::IModule*);
    const auto create = reinterpret_cast<Create>(dlsym(library, "createModule"));
    const auto name = reinterpret_cast<Name>(dlsym(library, "getModuleName"));
    const auto destroy = reinterpret_cast<Destroy>(dlsym(library, "destroyModule"));
    ASSERT_TRUE(create != nullptr && name != nullptr && destroy != nullptr);
    EXPECT_STREQ(name(), "Economy");
    tamberline::metadata_revision::IModule* module = create();
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->getName(), "Economy");
    EXPECT_EQ(module->getMetadata()["initialized"], false);
    destroy(module);
    destroy(nullptr);
    dlclose(library);
}

}  // namespace

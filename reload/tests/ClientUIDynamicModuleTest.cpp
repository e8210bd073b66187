// The host against fixture modules that record which entry points it called and when the
// loader really removed them.
#include "tamberline/ClientUIDynamicModule.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ReloadTestSupport.h"

namespace {

namespace fs = std::filesystem;
using reloadtest::OutputCapture;
using reloadtest::reloadOpening;
using reloadtest::reloadOutput;
using reloadtest::startsWith;
using Events = std::vector<std::string>;

// The build supplies this path. The module reports the type RecordingUI and version 2.3.4, which
// the tests below compare against literally.
const std::string kRecordingModule = RELOAD_FIXTURE_RECORDING;

// Leaves an error pending in the loader, as earlier unrelated loader use would.
void leaveStaleLoaderError() {
    // dlopen returns null here and the result is ignored on purpose: the loader keeps the message
    // until the next dlerror call, so a host that read it without clearing it first would report
    // this file's name.
    dlopen("/nonexistent/stale-loader-error.so", RTLD_LAZY);
}

// GoogleTest builds a new fixture object for each test, so no test sees another's log or copies.
// The order of the members matters: scratch comes first because the others take their paths from
// it, and it is destroyed last.
class ReloadHost : public ::testing::Test {
  protected:
    reloadtest::ScratchDir scratch;
    reloadtest::EventLog events{scratch.path() / "events.log"};
    reloadtest::SnapshotDir snapshots{scratch.path() / "snapshots"};
    // No test creates this file, so loading it fails at the first step, before any loader call.
    std::string absentModule = (scratch.path() / "absent.so").string();
};

// Walks the three stages at which load can give up: taking the copy, binding the entry points and
// creating the module. Whatever the stage, the host must end as if nothing had been loaded, with
// one line on standard error.
TEST_F(ReloadHost, RefusedLoadsLeaveTheHostEmpty) {
    struct Case {
        const char* label;
        std::string path;
        std::string errorPrefix;
        std::string errorDetail;
        Events events;
    };
    // The expected events show how far the load got. An absent file opens nothing, so there are
    // none. A missing entry point is found after the library is open, so closing it gives
    // "unloaded" alone. A null from create_module gives "create" and "unloaded" without "destroy",
    // since there is no object to destroy.
    const std::vector<Case> cases = {
        {"file does not exist", absentModule, "❌ Cannot load ClientUI module: ", "absent.so", {}},
        {"create_module missing",
         RELOAD_FIXTURE_NO_CREATE,
         "❌ Cannot find required functions: ",
         "create_module",
         {"unloaded"}},
        {"get_module_version missing",
         RELOAD_FIXTURE_NO_VERSION,
         "❌ Cannot find required functions: ",
         "get_module_version",
         {"unloaded"}},
        {"create_module returns null",
         RELOAD_FIXTURE_NULL_CREATE,
         "❌ Failed to create ClientUI module",
         "",
         {"create", "unloaded"}},
    };
    for (const Case& c : cases) {
        ClientUIDynamicModule host;
        // Must come before load: the host's look-ups have to discard this pending error, and the
        // check for "stale-loader-error" below fails if it leaks into the message.
        leaveStaleLoaderError();
        OutputCapture output;

        EXPECT_FALSE(host.load(c.path)) << c.label;

        const std::string err = output.err();
        EXPECT_TRUE(startsWith(err, c.errorPrefix)) << c.label << ": " << err;
        // An empty errorDetail is found at position 0 of whatever text was printed, so the null
        // create case is checked by its prefix alone.
        EXPECT_NE(err.find(c.errorDetail), std::string::npos) << c.label << ": " << err;
        EXPECT_EQ(err.find("stale-loader-error"), std::string::npos) << c.label << ": " << err;
        // Exactly one newline means that the failure was reported once, not again by a caller
        // further up.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.label << ": " << err;
        EXPECT_EQ(output.out(), "") << c.label;
        EXPECT_STREQ(host.getType(), "unknown") << c.label;
        EXPECT_STREQ(host.getVersion(), "unknown") << c.label;
        EXPECT_FALSE(reloadtest::isResident(c.path)) << c.label;
        EXPECT_EQ(events.take(), c.events) << c.label;
        EXPECT_EQ(snapshots.files(), Events{}) << c.label << ": no private copy is left";
    }
}

TEST_F(ReloadHost, LoadReportsTheModuleTexts) {
    ClientUIDynamicModule host;
    OutputCapture output;

    ASSERT_TRUE(host.load(kRecordingModule));

    EXPECT_EQ(output.out(), "✅ ClientUI module loaded: RecordingUI v2.3.4\n");
    EXPECT_EQ(output.err(), "");
    EXPECT_STREQ(host.getType(), "RecordingUI");
    EXPECT_STREQ(host.getVersion(), "2.3.4");
    EXPECT_EQ(events.take(), Events{"create"});
}

// Covers three releases in a row: an explicit unload, a second one, and the destructor at the end
// of the inner block. Only the first may reach the module. take empties the log, so each check
// sees just the events since the previous one.
TEST_F(ReloadHost, UnloadDestroysTheModuleBeforeClosingAndOnlyOnce) {
    {
        ClientUIDynamicModule host;
        OutputCapture output;
        ASSERT_TRUE(host.load(kRecordingModule));

        // The name of the copy is taken while it is still mapped, because after the unload it
        // could no longer be listed. The size check that follows also guards the use of copies[0].
        const Events copies = snapshots.mapped();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(snapshots.files(), Events{}) << "the copy leaves the disk once loaded";

        host.unload();
        EXPECT_EQ(events.take(), (Events{"create", "destroy", "unloaded"})) << "first unload";
        EXPECT_STREQ(host.getType(), "unknown");
        EXPECT_FALSE(reloadtest::isResident(copies[0]));
        EXPECT_EQ(snapshots.files(), Events{}) << "the private copy is deleted";

        host.unload();
        EXPECT_EQ(events.take(), Events{}) << "second unload";
    }
    EXPECT_EQ(events.take(), Events{}) << "destroying the emptied host";
}

TEST_F(ReloadHost, DestroyingALoadedHostReleasesItsModule) {
    {
        ClientUIDynamicModule host;
        OutputCapture output;
        ASSERT_TRUE(host.load(kRecordingModule));
        // Drops the "create" event, so that the check after the block sees only what the
        // destructor caused.
        events.take();
    }
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded"}));
    EXPECT_FALSE(reloadtest::isResident(kRecordingModule));
}

// load calls unload itself, so the second "create" must come after "destroy" and "unloaded". Two
// modules alive at once would show up as two "create" events in a row.
TEST_F(ReloadHost, LoadingOverALoadedModuleReleasesTheOldOneFirst) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(kRecordingModule));
    ASSERT_TRUE(host.load(kRecordingModule));

    EXPECT_EQ(events.take(), (Events{"create", "destroy", "unloaded", "create"}));
    host.unload();
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded"}))
        << "nothing of the first load is left";
}

// hotReload returns before it looks at the path, so even a loadable module stays untouched. The
// refusal goes to standard output, and standard error stays empty.
TEST_F(ReloadHost, HotReloadWithNothingLoadedOnlySaysSo) {
    ClientUIDynamicModule host;
    OutputCapture output;

    EXPECT_FALSE(host.hotReload(kRecordingModule));

    EXPECT_EQ(output.out(), "❌ No ClientUI module to reload\n");
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(events.take(), Events{});
}

TEST_F(ReloadHost, HotReloadSwapsInAFreshModule) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(kRecordingModule));
    // The captured output accumulates rather than being emptied by a read, so the load line is
    // kept here and put in front of the expected reload text below.
    const std::string loadLine = output.out();
    events.take();

    EXPECT_TRUE(host.hotReload(kRecordingModule));

    EXPECT_EQ(output.out(), loadLine + reloadOutput("RecordingUI", "2.3.4"));
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded", "create"}));
}

// There is no way back to the old module: it is destroyed and closed before the new path is tried.
// The events therefore show a full release and no "create".
TEST_F(ReloadHost, HotReloadWhoseLoadFailsLeavesTheHostEmpty) {
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(kRecordingModule));
    const std::string loadLine = output.out();
    events.take();

    EXPECT_FALSE(host.hotReload(absentModule));

    // The two streams share the report: standard output tells that the reload failed, standard
    // error gives the reason from load.
    EXPECT_EQ(output.out(),
              loadLine + reloadOpening("RecordingUI") + "❌ ClientUI hot-reload failed!\n");
    EXPECT_TRUE(startsWith(output.err(), "❌ Cannot load ClientUI module: ")) << output.err();
    EXPECT_EQ(events.take(), (Events{"destroy", "unloaded"}));
    EXPECT_STREQ(host.getType(), "unknown");
    EXPECT_FALSE(host.hotReload(kRecordingModule)) << "nothing is left to reload";
}

// A module cut short or written for another machine is refused before the loader sees it:
// the loader would map pages past the end of the file and die of SIGBUS touching them.
TEST_F(ReloadHost, IncompleteOrForeignFilesAreRefusedWithAReason) {
    const std::string module = reloadtest::readBytes(kRecordingModule);
    // Makes sure that the longest cut below, 12000 bytes, really shortens the file. With a smaller
    // fixture substr would return it whole and the load would succeed.
    ASSERT_GT(module.size(), 12000u);
    // Returns a copy with one byte changed and the length kept, so a refusal can only come from
    // that header field and not from missing data.
    auto patched = [&module](std::size_t offset, char value) {
        std::string bytes = module;
        bytes[offset] = value;
        return bytes;
    };
    struct Case {
        std::string label;
        std::string bytes;
        std::string reason;
    };
    // The two-byte header fields are changed through their first byte, the low one on a
    // little-endian machine. ET_EXEC is 2 and a shared object carries ET_DYN, 3, so that single
    // byte turns one type into the other.
    std::vector<Case> cases = {
        {"text file", "not a module\n", "not an ELF file"},
        {"32-bit class", patched(EI_CLASS, ELFCLASS32), "built for another machine"},
        {"other machine", patched(offsetof(ElfW(Ehdr), e_machine), 0x7f),
         "built for another machine"},
        {"executable", patched(offsetof(ElfW(Ehdr), e_type), ET_EXEC), "not a shared object"},
    };
    // The sizes step through the file. At 0 even the four magic bytes are missing, hence the
    // different reason; at 4 the magic is whole but nothing follows; 40 ends inside a 64-byte ELF
    // header, and 64 ends right after it, before the program header table. The larger cuts reach
    // further into the file.
    for (std::size_t size : {0, 4, 40, 64, 300, 1000, 4096, 8192, 12000}) {
        const std::string reason = size < SELFMAG ? "not an ELF file" : "incomplete shared object";
        cases.push_back(
            {"cut to " + std::to_string(size) + " bytes", module.substr(0, size), reason});
    }
    const fs::path path = scratch.path() / "module.so";
    for (const Case& c : cases) {
        reloadtest::writeInPlace(path, c.bytes);
        ClientUIDynamicModule host;
        OutputCapture output;

        EXPECT_FALSE(host.load(path.string())) << c.label;

        const std::string err = output.err();
        // The message must name the path that the caller gave, not the private copy.
        EXPECT_TRUE(startsWith(err, "❌ Cannot load ClientUI module: " + path.string() + ": "))
            << c.label << ": " << err;
        EXPECT_NE(err.find(c.reason), std::string::npos) << c.label << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.label << ": " << err;
        // A module that had been opened would have logged at least "unloaded" when it was closed
        // again.
        EXPECT_EQ(events.take(), Events{}) << c.label << ": the loader never ran it";
        EXPECT_EQ(snapshots.files(), Events{}) << c.label;
    }
}

// A file is complete when it holds the ELF header, the program header table, the
// segments and the section header table: a file cut anywhere before the end of the
// last of them is refused, naming where the table it cuts ends. Debugging bytes
// after the segments come before the section headers, so a file cut there was
// still being written, whatever the build type.
TEST_F(ReloadHost, ACutBeforeTheSectionHeaderTableEndsOrInTheHeaderTableIsRefused) {
    const std::string module = reloadtest::readBytes(kRecordingModule);
    ElfW(Ehdr) header{};
    ASSERT_GE(module.size(), sizeof header);
    std::memcpy(&header, module.data(), sizeof header);
    const std::size_t tableEnd = header.e_phoff + std::size_t{header.e_phnum} * sizeof(ElfW(Phdr));
    const std::size_t sectionsEnd =
        header.e_shoff + std::size_t{header.e_shnum} * sizeof(ElfW(Shdr));
    std::size_t segmentsEnd = 0;
    for (std::size_t n = 0; n < header.e_phnum; ++n) {
        ElfW(Phdr) segment{};
        std::memcpy(&segment, module.data() + header.e_phoff + n * sizeof segment, sizeof segment);
        segmentsEnd = std::max<std::size_t>(segmentsEnd, segment.p_offset + segment.p_filesz);
    }
    ASSERT_LT(segmentsEnd, sectionsEnd) << "the fixture's section headers follow its segments";
    const fs::path path = scratch.path() / "module.so";
    const auto refusal = [&](const char* table, std::size_t end, std::size_t size) {
        return "❌ Cannot load ClientUI module: " + path.string() +
               ": incomplete shared object: the " + table + " ends at byte " + std::to_string(end) +
               " but the file has " + std::to_string(size) +
               " bytes (truncated or still being written)\n";
    };
    struct Cut {
        std::size_t size;
        const char* table;
        std::size_t end;
    };
    for (const Cut& cut :
         {Cut{segmentsEnd, "section header table", sectionsEnd},
          Cut{tableEnd - sizeof(ElfW(Phdr)) / 2, "program header table", tableEnd}}) {
        reloadtest::writeInPlace(path, module.substr(0, cut.size));
        ClientUIDynamicModule host;
        OutputCapture output;
        EXPECT_FALSE(host.load(path.string()));
        EXPECT_EQ(output.err(), refusal(cut.table, cut.end, cut.size));
        EXPECT_EQ(events.take(), Events{});
    }
    reloadtest::writeInPlace(path, module);
    {
        ClientUIDynamicModule host;
        OutputCapture output;
        EXPECT_TRUE(host.load(path.string())) << output.err();
        EXPECT_STREQ(host.getType(), "RecordingUI");
    }
    EXPECT_EQ(events.take(), (Events{"create", "destroy", "unloaded"}));
}

// Reading a pipe would wait for a writer that may never come.
TEST_F(ReloadHost, PathsThatAreNotRegularFilesAreRefusedWithoutWaiting) {
    const fs::path pipe = scratch.path() / "pipe.so";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // The second path is a directory, which exists and has a name like the pipe but cannot be
    // copied as a module either. Both must get the same reason.
    for (const fs::path& path : {pipe, scratch.path()}) {
        ClientUIDynamicModule host;
        OutputCapture output;

        EXPECT_FALSE(host.load(path.string())) << path;

        EXPECT_EQ(output.err(),
                  "❌ Cannot load ClientUI module: " + path.string() + ": not a regular file\n");
    }
}

// A rebuild writes the module's file in place while the old module runs.
TEST_F(ReloadHost, RewritingTheOriginalLeavesTheLoadedModuleAlone) {
    const fs::path path = scratch.path() / "module.so";
    // Works on a copy, since the test truncates and overwrites the file and other tests need the
    // fixture intact.
    fs::copy_file(kRecordingModule, path);
    ClientUIDynamicModule host;
    OutputCapture output;
    ASSERT_TRUE(host.load(path.string()));

    // Had the loader mapped this very file, touching its pages after the truncation would raise
    // SIGBUS. getType calls into the module, so it does touch the mapping.
    fs::resize_file(path, 0);
    EXPECT_STREQ(host.getType(), "RecordingUI") << "truncated under the module";
    // Puts a different module in the file. The old version 2.3.4 must still be answered, not the
    // sample's 1.0.0.
    reloadtest::writeInPlace(path, reloadtest::readBytes(RELOAD_SAMPLE_MODULE));
    EXPECT_STREQ(host.getVersion(), "2.3.4") << "rewritten under the module";

    ASSERT_TRUE(host.hotReload(path.string()));
    EXPECT_STREQ(host.getType(), "SampleClientUI") << "the reload picks up the new contents";
    // The sample module logs nothing, so the events are those of the recording module alone and
    // there is no second "create".
    EXPECT_EQ(events.take(), (Events{"create", "destroy", "unloaded"}));
    EXPECT_EQ(snapshots.mapped().size(), 1u) << "only the running copy is kept";
    EXPECT_EQ(snapshots.files(), Events{}) << "and it is not on disk";
}

// Modules that break the text contract must neither put the output stream in a failed state
// nor make a reload throw.
TEST_F(ReloadHost, MalformedTextsFromAModuleStillReload) {
    struct Case {
        const char* label;
        std::string path;
        std::string expected;
    };
    // The U ends the hexadecimal escape in both strings because it is not a hexadecimal digit; a
    // letter from A to F there would be read as part of the escape.
    const std::string replaced = "Bad\xEF\xBF\xBDUI";  // U+FFFD stands in for the bad byte
    const std::string raw = "Bad\xFFUI";
    // In the second case the same text appears in two forms: lines written straight to the stream
    // keep the raw byte, while those that pass through JSON show the replacement. reloadOutput
    // takes a single type text, so that expectation is spelled out by hand.
    const std::vector<Case> cases = {
        {"null texts", RELOAD_FIXTURE_NULL_TEXTS,
         "✅ ClientUI module loaded: unknown vunknown\n" + reloadOutput("unknown", "unknown")},
        {"type text not UTF-8", RELOAD_FIXTURE_INVALID_UTF8,
         "✅ ClientUI module loaded: " + raw + " v2.3.4\n" + reloadOpening(replaced) +
             "✅ ClientUI module loaded: " + raw + " v2.3.4\n🔄 Restoring UI state...\n" +
             "📋 Previous type was: \"" + replaced + "\"\n📋 New type is: " + raw + "\n" +
             "🖼️ Restored window positions and preferences\n✅ ClientUI hot-reload "
             "completed!\n"},
    };
    for (const Case& c : cases) {
        ClientUIDynamicModule host;
        OutputCapture output;

        ASSERT_TRUE(host.load(c.path)) << c.label;
        // Declared outside because the macro takes a statement, and the result is checked
        // separately from the absence of an exception.
        bool reloaded = false;
        EXPECT_NO_THROW(reloaded = host.hotReload(c.path)) << c.label;

        EXPECT_TRUE(reloaded) << c.label;
        EXPECT_TRUE(std::cout.good()) << c.label;
        // Resets the stream so that a case which spoiled it cannot silence the cases after it. The
        // check above has already recorded the failure.
        std::cout.clear();
        EXPECT_EQ(output.out(), c.expected) << c.label;
    }
}

}  // namespace

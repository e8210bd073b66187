#include "ManifestJournal.h"

namespace tamberline::details {

void readJournal(const Reader& reader, const nlohmann::json& root,
                 const std::filesystem::path& base, Manifest& manifest) {
    if (!root.contains("journal")) {
        return;
    }
    const nlohmann::json& journal =
        reader.object(root["journal"], "/journal", {"path", "sync", "checkpoint_every_ticks"});
    ManifestJournal& out = manifest.journal;
    out.path = reader.path(base, reader.text(journal, "/journal", "path", "", true));
    out.sync = reader.text(journal, "/journal", "sync", out.sync);
    if (out.sync != "off" && out.sync != "batch" && out.sync != "always") {
        reader.fail("/journal/sync", "unknown sync '" + out.sync + "' (off, batch or always)");
    }
    out.checkpointEveryTicks = reader.whole(journal, "/journal", "checkpoint_every_ticks",
                                            out.checkpointEveryTicks, 0, UINT64_MAX);
    manifest.hasJournal = true;
}

}  // namespace tamberline::details

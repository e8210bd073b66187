#include <algorithm>
#include <stdexcept>

#include "Schema.h"
#include "Sqlite.h"
#include "tamberline/Recorder.h"

namespace tamberline {

void Recorder::note(const std::string& key, const nlohmann::json& value) {
    static const char* const kOwnKeys[] = {"started_ns",  "patterns", "recorder",
                                           "finished_ns", "kept",     "dropped"};
    if (key.empty() ||
        std::find(std::begin(kOwnKeys), std::end(kOwnKeys), key) != std::end(kOwnKeys)) {
        throw std::invalid_argument("Recorder: the meta key '" + key + "' is the recorder's own");
    }
    // A connection of its own: SQLite serializes it with the writer's batches,
    // which keep the write lock for one transaction at a time.
    sqlite::Database db(path(), SQLITE_OPEN_READWRITE);
    db.check(sqlite3_busy_timeout(db.handle(), 5000), "setting the busy timeout");
    db.exec("BEGIN IMMEDIATE", "starting a note");
    recording::putMeta(db, key, value);
    db.exec("COMMIT", "committing a note");
}

}  // namespace tamberline

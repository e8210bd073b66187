#include "Schema.h"

#include <chrono>

namespace tamberline::recording {

void createSchema(sqlite::Database& db, const nlohmann::json& meta) {
    // The journal mode is a property of the file, set before the first write.
    {
        sqlite::Statement wal(db, "PRAGMA journal_mode=WAL", "switching to WAL mode");
        if (!wal.step() || wal.columnBytes(0) != "wal") {
            throw RecordingError("switching to WAL mode: refused by SQLite");
        }
    }
    // In WAL mode NORMAL syncs at checkpoints only: a committed batch survives the
    // process being killed, which is the failure a recorder must outlive.
    db.exec("PRAGMA synchronous=NORMAL", "setting synchronous mode");
    db.exec("BEGIN", "starting the schema");
    db.exec(("PRAGMA application_id=" + std::to_string(kRecordingApplicationId) +
             ";PRAGMA user_version=" + std::to_string(kRecordingSchemaVersion) + ";")
                .c_str(),
            "marking the file as a recording");
    db.exec(
        "CREATE TABLE messages (seq INTEGER PRIMARY KEY, time_ns INTEGER NOT NULL,"
        " topic TEXT NOT NULL, publisher TEXT, payload BLOB NOT NULL);"
        "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
        "creating the tables");
    // These inserts join the open transaction. If one throws, COMMIT is not reached and closing
    // the connection rolls the tables back too.
    for (const auto& item : meta.items()) {
        putMeta(db, item.key(), item.value());
    }
    db.exec("COMMIT", "committing the schema");
}

void checkRecording(sqlite::Database& db, const std::string& path) {
    int64_t application = 0;
    int64_t version = 0;
    try {
        // The first read of the file: one that is no database fails here.
        application = db.queryInt("PRAGMA application_id", "reading the file header");
        version = db.queryInt("PRAGMA user_version", "reading the schema version");
    } catch (const RecordingError& error) {
        throw RecordingError(path + ": not a recording (" + error.what() + ")");
    }
    if (application != kRecordingApplicationId) {
        throw RecordingError(path + ": not a recording (an SQLite file of another kind)");
    }
    if (version > kRecordingSchemaVersion) {
        throw RecordingError(path + ": schema version " + std::to_string(version) +
                             " is newer than this build reads (" +
                             std::to_string(kRecordingSchemaVersion) + ")");
    }
    if (version < 1) {
        throw RecordingError(path + ": not a recording (no schema version)");
    }
    // A file from elsewhere may put a view in a table's place (a recursive one
    // never ends); only the tables a recorder makes are read.
    const int64_t tables = db.queryInt(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('messages', 'meta')",
        "reading the schema");
    if (tables != 2) {
        throw RecordingError(path +
                             ": not a recording (its messages and meta are not both tables)");
    }
    // Nor tables that compute what is read from them (a virtual table, a
    // generated column): their author, not the file's size, would set the work.
    const int64_t computed = db.queryInt(
        "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND"
        " name IN ('messages', 'meta') AND sql LIKE 'CREATE VIRTUAL%') +"
        " (SELECT count(*) FROM pragma_table_xinfo('messages') WHERE hidden != 0) +"
        " (SELECT count(*) FROM pragma_table_xinfo('meta') WHERE hidden != 0)",
        "reading the schema");
    if (computed != 0) {
        throw RecordingError(path +
                             ": not a recording (its messages or meta compute what they hold: a "
                             "virtual table or a generated column)");
    }
}

void putMeta(sqlite::Database& db, const std::string& key, const nlohmann::json& value) {
    sqlite::Statement put(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)",
                          "writing the recording's meta data");
    // Invalid UTF-8 is replaced instead of making dump throw. The named string must outlive step,
    // because bindText does not copy it.
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    put.bindText(1, key);
    put.bindText(2, text);
    put.step();
}

int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace tamberline::recording

// The recording's schema, shared by the writer and the reader; see Recording.h.
// Internal to the library.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "Sqlite.h"

namespace tamberline::recording {

// WAL journal, the identifying pragmas, the tables and the starting meta rows,
// in one transaction. Throws RecordingError.
void createSchema(sqlite::Database& db, const nlohmann::json& meta);
// Throws RecordingError unless `db` is a recording of a schema version this build reads.
void checkRecording(sqlite::Database& db, const std::string& path);
// Inserts or replaces one meta row, `value` stored as compact JSON.
void putMeta(sqlite::Database& db, const std::string& key, const nlohmann::json& value);
// Wall clock in nanoseconds since the epoch.
int64_t nowNs();

}  // namespace tamberline::recording

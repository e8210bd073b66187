// The recording's schema, shared by the writer and the reader; see Recording.h.
// Internal to the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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
// A message's payload (MessagePack) as JSON; throws RecordingError naming `sequence`
// for bytes that are not MessagePack or nest deeper than the bus accepts.
nlohmann::json decodePayload(std::string_view bytes, uint64_t sequence);
// Wall clock in nanoseconds since the epoch.
int64_t nowNs();

}  // namespace tamberline::recording

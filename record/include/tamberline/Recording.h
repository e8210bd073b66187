// A recording is an SQLite file of bus messages, written by Recorder and read by
// RecordingReader. Its schema (version kRecordingSchemaVersion, kept in
// PRAGMA user_version; PRAGMA application_id is kRecordingApplicationId):
//
//   CREATE TABLE messages (
//     seq       INTEGER PRIMARY KEY,  -- acceptance order, from 1; a gap is a dropped message
//     time_ns   INTEGER NOT NULL,     -- wall clock at acceptance, ns since the epoch
//     topic     TEXT NOT NULL,        -- the topic's exact bytes
//     publisher TEXT,                 -- publishing endpoint's instance id; NULL when unknown
//     payload   BLOB NOT NULL);       -- the JSON value as MessagePack
//   CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);  -- values are JSON
//
// meta holds "started_ns", "patterns" and "recorder" from the start, and
// "finished_ns", "kept" and "dropped" once the recorder stopped cleanly: a file
// without them was cut short (a killed recorder) and holds its committed batches.
// RecordingReader is not thread-safe; one thread reads one reader.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Error.h"
#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"

namespace tamberline {

// The schema version this build writes and the newest it reads.
constexpr int kRecordingSchemaVersion = 1;
// "TbRc": tells a recording from any other SQLite file.
constexpr int32_t kRecordingApplicationId = 0x54625263;

// A recording that cannot be written or read: the file is not a recording, has a
// newer schema version, or SQLite failed (what() then carries SQLite's own text).
class TAMBERLINE_API RecordingError : public std::runtime_error, public Error {
  public:
    using std::runtime_error::runtime_error;
};

// One message as the recording keeps it.
struct RecordedMessage {
    uint64_t sequence = 0;                 // its place in the recording, from 1
    int64_t timeNs = 0;                    // when the recorder took it, ns since the epoch
    std::string topic;                     // the topic it was published under
    std::optional<std::string> publisher;  // the publishing endpoint's id, when known
    nlohmann::json data;                   // the payload
};

// The totals of one topic in a recording.
struct RecordedTopic {
    std::string topic;          // the topic
    uint64_t count = 0;         // its messages
    int64_t firstNs = 0;        // the time of its first message
    int64_t lastNs = 0;         // the time of its last message
    uint64_t payloadBytes = 0;  // its payloads' encoded bytes
};

// What a recording holds, as RecordingReader::summary gives it.
struct TAMBERLINE_API RecordingSummary {
    int schemaVersion = 0;  // the file's schema version
    uint64_t messages = 0;  // messages in the file
    int64_t firstNs = 0;    // 0 when there are no messages
    int64_t lastNs = 0;     // the last message's time (0 when there are none)
    bool complete = false;  // the recorder stopped cleanly
    nlohmann::json meta = nlohmann::json::object();  // what the recorder noted at its start
    std::vector<RecordedTopic> topics;  // by topic

    // {"file", "schema_version", "complete", "messages", "duration_s", "first_ns",
    //  "last_ns", "meta", "topics": [{"topic", "count", "first_ns", "last_ns", "bytes"}]}
    nlohmann::json toJson() const;
};

// Reads a recording file; not thread-safe (one reader per thread).
class TAMBERLINE_API RecordingReader {
  public:
    // Opens `path` for reading and checks that it is a recording this build can
    // read. Throws RecordingError naming the file and the reason.
    explicit RecordingReader(const std::string& path);
    ~RecordingReader();
    RecordingReader(const RecordingReader&) = delete;
    RecordingReader& operator=(const RecordingReader&) = delete;

    // The file it reads.
    const std::string& path() const;
    // The file's totals, per topic. Throws RecordingError.
    RecordingSummary summary();
    // Calls `visit` with each message recorded at or after `fromNs`, in sequence
    // order, until it returns false. Throws RecordingError for a payload that is
    // not MessagePack or nests deeper than the bus accepts (naming its sequence),
    // and what `visit` throws.
    void forEach(int64_t fromNs, const std::function<bool(const RecordedMessage&)>& visit);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace tamberline

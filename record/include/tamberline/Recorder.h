// Recorder is a participant of the bus that keeps every message whose topic
// matches one of its patterns in a recording (see Recording.h for the file). It
// registers with the router under its own instance id. A delivery, on the
// publisher's thread, only encodes the value and queues it; a writer thread of the
// recorder's own commits what is queued in one transaction at a time, in WAL mode,
// so a killed process leaves a readable file holding every committed batch.
//
// Memory is bounded: beyond maxQueuedMessages or maxQueuedBytes waiting for the
// writer, a message is dropped and counted, and the publisher never waits for the
// disk. A message that matches several patterns is kept once.
//
// The caller owns the recorder; destroying it stops it (see stop). All public
// operations are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/Recording.h"

namespace tamberline {

// What a Recorder records, where, and within which bounds.
struct RecorderOptions {
    // The recording to create; an existing file is refused, never overwritten.
    std::string path;
    // Topic patterns of the bus; "*" keeps everything.
    std::vector<std::string> patterns{"*"};
    // Bus instance id; empty gives "recorder-<n>".
    std::string instanceId;
    // Bounds of what waits for the writer (and what it is writing): the message
    // count and the bytes of topics, publisher ids and encoded payloads.
    size_t maxQueuedMessages = 1 << 18;
    size_t maxQueuedBytes = 64u << 20;  // see maxQueuedMessages
    // How long a batch waits for the file while another connection holds its
    // write lock; beyond that the batch is dropped and counted as a write failure.
    std::chrono::milliseconds busyTimeout{2000};
};

// Counters since construction. Every accepted message is, at any moment, either
// written, dropped or queued.
struct TAMBERLINE_API RecorderStats {
    uint64_t accepted = 0;       // deliveries kept by the patterns
    uint64_t written = 0;        // committed to the file
    uint64_t dropped = 0;        // refused by a bound, unencodable, or lost to a failed write
    uint64_t batches = 0;        // committed transactions
    uint64_t writeFailures = 0;  // transactions SQLite refused
    size_t queuedMessages = 0;   // waiting for, or being written by, the writer
    size_t queuedBytes = 0;      // the bytes of those
    size_t peakQueuedBytes = 0;  // the most queuedBytes ever was
    std::string lastError;  // SQLite's text of the last failed write, empty if none

    nlohmann::json toJson() const;  // the members above, snake_case
};

class TAMBERLINE_API Recorder {
  public:
    // Creates the recording, starts the writer and joins the router. Throws the
    // bus's std::regex_error for a pattern it rejects, std::invalid_argument for
    // no patterns, an existing file or an instance id already on the bus, and
    // RecordingError when SQLite cannot create the file. Nothing stays registered,
    // and no file is left, after a throw.
    explicit Recorder(const RecorderOptions& options);
    // Stops; errors of the last commit are then only counted.
    ~Recorder();

    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // The recorder's bus instance id.
    const std::string& getInstanceId() const;
    // The recording it writes.
    const std::string& path() const;

    // Waits until every message accepted before the call is written (or dropped).
    // Returns false when that did not happen within `timeout`.
    bool flush(std::chrono::milliseconds timeout);

    // Leaves the router, writes what is queued, stores the totals in the file's
    // meta table and closes it. Idempotent. Throws RecordingError when the totals
    // cannot be written.
    void stop();

    // The counters now; thread-safe.
    RecorderStats getStats() const;

    // Adds `value` under `key` to the recording's meta table (RecordingSummary::meta),
    // committed before it returns, beside the batches the writer commits; a key
    // noted before is replaced. The recorder's own keys ("started_ns", "patterns",
    // "recorder", "finished_ns", "kept", "dropped") are refused with
    // std::invalid_argument; throws RecordingError when SQLite cannot write it.
    void note(const std::string& key, const nlohmann::json& value);

  private:
    struct TAMBERLINE_LOCAL State;
    std::shared_ptr<State> state;
};

}  // namespace tamberline

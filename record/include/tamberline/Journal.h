// A Journal keeps what a game's modules applied, so that a host that died comes
// back where it stood: each request a module applies (its topic, the request, the
// module, and its stamp: the tick it was applied in and its place in that tick),
// and checkpoints of the modules' saved states. The file is a recording (see
// Recording.h: RecordingReader and `tamberline_recorder info` read its requests)
// with two more tables:
//
//   CREATE TABLE journal (
//     seq    INTEGER PRIMARY KEY,  -- the request's row in messages
//     module TEXT NOT NULL,
//     tick   INTEGER NOT NULL,     -- the stamp
//     place  INTEGER NOT NULL,
//     state  TEXT NOT NULL);       -- 'in_flight', 'applied', 'refused' or 'poisoned'
//   CREATE TABLE checkpoints (
//     id        INTEGER PRIMARY KEY,
//     tick      INTEGER NOT NULL,
//     after_seq INTEGER NOT NULL,  -- every request up to it is in the states
//     module    TEXT NOT NULL,
//     state     BLOB NOT NULL);    -- the module's saved state as MessagePack
//
// and the meta rows "kind" ("journal"), "identity" (what the journal belongs to,
// compared on resume), "sync" and "tick" (the last tick marked).
//
// Writes are group commits: begin, finish and checkpoint queue their rows and
// return a ticket; a writer thread commits everything queued in one transaction,
// and awaitDurable(ticket) returns once the ticket's rows are committed. A request
// is marked in flight before its module applies it, so that a request during
// which the process died is known afterwards, and applied before its reply leaves.
//
// Durability per JournalSync (WAL mode in each):
//   Off:    commits are not synced. A killed process loses nothing committed; a
//           power cut or an OS crash can lose recent commits and may damage the file.
//   Batch:  synchronous=NORMAL. A killed process loses nothing committed; a power
//           cut can lose the commits since the last WAL checkpoint, never more,
//           and leaves the file consistent.
//   Always: synchronous=FULL. Each commit is on the disk before awaitDurable
//           returns: a power cut loses nothing whose reply left.
//
// A request during which the process died (in flight in the resume point) is
// refused on resume, and marked poisoned when it stopped its module: poisoned()
// lists every such request of the journal's life, so that a host refuses one
// sent again (the same module, topic and request, whatever its request_id and
// reply_to: see poisonKey) instead of dying on it once more.
//
// The caller owns the journal. All public operations are thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tamberline/Export.h"
#include "tamberline/JsonAbi.h"
#include "tamberline/Recording.h"

namespace tamberline {

// When the journal's writes reach the disk: never forced (Off), once per committed
// batch (Batch), or after every write (Always).
enum class JournalSync { Off, Batch, Always };

// "off", "batch", "always"; throws std::invalid_argument for another text.
TAMBERLINE_API JournalSync parseJournalSync(const std::string& text);
// The text parseJournalSync reads for `sync`. Throws nothing.
TAMBERLINE_API const char* journalSyncName(JournalSync sync);

// A journal that cannot be created, opened or written: the file is not a journal,
// belongs to another game, is damaged, or SQLite failed (what() then carries
// SQLite's own text). A RecordingError, so that code reading recordings catches it.
class TAMBERLINE_API JournalError : public RecordingError {
  public:
    using RecordingError::RecordingError;
};

// One request as the journal keeps it.
struct JournalRequest {
    int64_t sequence = 0;    // assigned by Journal::begin
    std::string module;      // the module it was made of
    std::string topic;       // the topic it came on
    nlohmann::json request;  // the request itself
    int64_t tick = 0;        // the tick it was applied in (0 without a clock)
    int64_t place = 0;       // its place among the tick's requests
};

// What a resumed host starts from: the newest complete checkpoint, the requests
// applied after it (in order), and those that were in flight when the process
// died, which a resumed host refuses instead of applying again.
struct JournalResumePoint {
    int64_t tick = 0;                              // the checkpoint's tick (0 without one)
    int64_t standing = 0;                          // the last tick markTick kept (at least `tick`)
    int64_t afterSeq = 0;                          // requests up to it are in `states`
    std::map<std::string, nlohmann::json> states;  // by module; empty without one
    std::vector<JournalRequest> applied;           // applied after the checkpoint, in order
    std::vector<JournalRequest> inFlight;          // begun and never finished
};

// Where a journal is kept and how.
struct JournalOptions {
    std::string path;                       // the journal's file
    JournalSync sync = JournalSync::Batch;  // when its writes reach the disk
    // What the journal belongs to (for instance the manifest's modules and their
    // configurations). A journal whose identity differs is refused on open.
    nlohmann::json identity = nlohmann::json::object();
};

// The requests a host applied and checkpoints of its modules' states, written in
// group commits by a thread of its own; a resumed host starts from its resume point.
class TAMBERLINE_API Journal {
  public:
    // Names one queued write; see awaitDurable.
    using Ticket = uint64_t;

    // Creates a new journal; an existing file is refused, never overwritten.
    // Throws JournalError (std::invalid_argument for an empty path).
    static std::unique_ptr<Journal> create(const JournalOptions& options);
    // Opens an existing journal to go on writing it after a resume. Throws
    // JournalError when the file is missing, is no journal, or its identity is not
    // options.identity; the file is then left as it was.
    static std::unique_ptr<Journal> open(const JournalOptions& options);
    // Stops the writer after committing what is queued (errors then only counted).
    ~Journal();

    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // The journal's file.
    const std::string& path() const;

    // Queues `request` as in flight, with the next sequence number (written into
    // request.sequence), and returns the ticket of its row.
    Ticket begin(JournalRequest& request);
    // Queues the outcome of the request `sequence`: applied or refused.
    Ticket finish(int64_t sequence, bool applied);
    // Queues a checkpoint at `tick`: each module's saved state, covering every
    // request begun before the call. Modules without state are left out.
    Ticket checkpoint(int64_t tick, const std::map<std::string, nlohmann::json>& states);
    // Queues the mark of the last tick the game ran, kept in the meta row "tick"
    // (a resumed game goes on from there). Cheap: a later mark replaces it.
    Ticket markTick(int64_t tick);
    // Blocks until the rows of `ticket` are committed. Throws JournalError once a
    // commit failed: a journal that lost a write stays failed.
    void awaitDurable(Ticket ticket);

    // The resume point of what is committed. Throws JournalError.
    JournalResumePoint resumePoint();
    // The requests of `modules` applied up to the sequence number `throughSeq`,
    // in order: what rebuilds a module the last checkpoint holds no state of.
    // Throws JournalError.
    std::vector<JournalRequest> appliedThrough(int64_t throughSeq,
                                               const std::set<std::string>& modules);

    // Marks the request `sequence` poisoned: in flight when the process died, it
    // is refused and never applied again, here or in a later resume. Committed
    // before it returns, beside the writer's commits. Throws JournalError (also
    // for a sequence that is not in flight).
    void poison(int64_t sequence);
    // Every request marked poisoned, in order. Throws JournalError.
    std::vector<JournalRequest> poisoned();
    // What makes two requests the same poisonous request: the module, the topic
    // and the request without "request_id" and "reply_to", as one text.
    static std::string poisonKey(const std::string& module, const std::string& topic,
                                 const nlohmann::json& request);

    // {"requests", "checkpoints", "commits", "pending", "failed", "last_error"}.
    nlohmann::json getStats() const;

    struct Impl;

  private:
    explicit Journal(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
};

}  // namespace tamberline

#include "tamberline/Recorder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "Schema.h"
#include "Sqlite.h"
#include "tamberline/IIO.h"
#include "tamberline/IntraIOManager.h"
#include "tamberline/ThreadAnnotations.h"
#include "tamberline/TopicPattern.h"

namespace tamberline {
namespace {

using nlohmann::json;
using Mutex = details::Mutex;
using Lock = details::LockGuard<Mutex>;
using UniqueLock = details::UniqueLock<Mutex>;

// The writer waits this long for a batch to fill before it commits what it has,
// so that a slow stream costs a few transactions a second, not one per message.
constexpr auto kBatchLinger = std::chrono::milliseconds(20);
constexpr size_t kBatchTarget = 4096;

std::string nextInstanceId() {
    static std::atomic<uint64_t> made{0};
    return "recorder-" + std::to_string(made.fetch_add(1) + 1);
}

// One queued message; its bytes (topic, publisher id, payload, one after the
// other) are in the batch's buffer, in entry order.
struct Entry {
    uint64_t sequence;
    int64_t timeNs;
    size_t topicSize;
    size_t publisherSize;
    size_t payloadSize;
    bool hasPublisher;
};

struct Batch {
    std::string bytes;
    std::vector<Entry> entries;
    uint64_t throughSequence = 0;  // every message accepted up to here is in this batch or before

    void clear() {
        bytes.clear();
        entries.clear();
    }
};

void removeRecordingFiles(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        std::filesystem::remove(path + suffix, ignored);
    }
}

}  // namespace

json RecorderStats::toJson() const {
    return {{"accepted", accepted},
            {"written", written},
            {"dropped", dropped},
            {"batches", batches},
            {"write_failures", writeFailures},
            {"queued_messages", queuedMessages},
            {"queued_bytes", queuedBytes},
            {"peak_queued_bytes", peakQueuedBytes},
            {"last_error", lastError}};
}

struct Recorder::State : IIntraIODelivery {
    explicit State(const RecorderOptions& options);

    // IIntraIODelivery: runs on the publisher's thread under the router's lock,
    // so it only encodes and queues, and never throws.
    void deliverMessage(const std::string& topic, const json& data, bool) override {
        accept(nullptr, topic, data, nullptr);
    }
    void deliverRouted(const std::string& topic, const json& data, bool, uint64_t,
                       const std::string& routePattern) override {
        accept(nullptr, topic, data, &routePattern);
    }
    void deliverFrom(const std::string& sourceId, const std::string& topic, const json& data, bool,
                     uint64_t, const std::string& routePattern) override {
        accept(&sourceId, topic, data, &routePattern);
    }
    const std::string& getInstanceId() const override { return busId; }

    void accept(const std::string* publisher, const std::string& topic, const json& data,
                const std::string* routePattern) noexcept;
    bool ownsDelivery(const std::string& routePattern, const std::string& topic) const;
    bool enqueue(const std::string* publisher, const std::string& topic, const json& data,
                 uint64_t sequence, int64_t timeNs) TAMBERLINE_REQUIRES(mutex);
    size_t heldBytes() const TAMBERLINE_REQUIRES(mutex) {
        return pending.bytes.size() + writingBytes;
    }

    void open();
    void writeLoop();
    bool takeBatch(Batch& batch);  // false once stopping with nothing left
    void writeBatch(const Batch& batch);
    void settleBatch(const Batch& batch, const std::string& failure);
    void closeFile();

    // Fixed at construction.
    const RecorderOptions options;
    const std::string busId;
    std::vector<std::string> patterns;  // without repeats, in the caller's order
    std::vector<TopicPattern> compiled;

    // The writer thread's alone once it runs; the constructor's before, stop's after.
    std::unique_ptr<sqlite::Database> db;
    std::unique_ptr<sqlite::Statement> begin, insert, commit;

    mutable Mutex mutex;
    std::condition_variable_any workArrived;   // for the writer
    std::condition_variable_any batchWritten;  // for flush
    Batch pending TAMBERLINE_GUARDED_BY(mutex);
    size_t writingMessages TAMBERLINE_GUARDED_BY(mutex) = 0;
    size_t writingBytes TAMBERLINE_GUARDED_BY(mutex) = 0;
    uint64_t lastSequence TAMBERLINE_GUARDED_BY(mutex) = 0;
    uint64_t writtenThrough TAMBERLINE_GUARDED_BY(mutex) = 0;
    bool writerIdle TAMBERLINE_GUARDED_BY(mutex) = false;       // waits for any message
    bool writerLingering TAMBERLINE_GUARDED_BY(mutex) = false;  // waits for a full batch
    bool stopping TAMBERLINE_GUARDED_BY(mutex) = false;
    size_t flushWaiters TAMBERLINE_GUARDED_BY(mutex) = 0;
    // Its queue gauges are filled in by getStats.
    RecorderStats counters TAMBERLINE_GUARDED_BY(mutex);

    std::thread writer;
    Mutex stopMutex;
    bool stopped TAMBERLINE_GUARDED_BY(stopMutex) = false;
};

Recorder::State::State(const RecorderOptions& opts)
    : options(opts), busId(opts.instanceId.empty() ? nextInstanceId() : opts.instanceId) {
    if (options.patterns.empty()) {
        throw std::invalid_argument("Recorder: no topic patterns to record");
    }
    for (const std::string& pattern : options.patterns) {
        if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) {
            compiled.emplace_back(pattern);  // the bus's own refusal of a bad pattern
            patterns.push_back(pattern);
        }
    }
}

// A message matching several patterns is delivered once per matching route; the
// route of the first matching pattern keeps it.
bool Recorder::State::ownsDelivery(const std::string& routePattern,
                                   const std::string& topic) const {
    for (size_t i = 0; i < patterns.size(); ++i) {
        if (patterns[i] == routePattern) {
            return true;
        }
        if (compiled[i].matches(topic)) {
            return false;
        }
    }
    return true;
}

void Recorder::State::accept(const std::string* publisher, const std::string& topic,
                             const json& data, const std::string* routePattern) noexcept {
    try {
        if (routePattern != nullptr && !ownsDelivery(*routePattern, topic)) {
            return;
        }
        const int64_t timeNs = recording::nowNs();
        Lock lock(mutex);
        if (stopping) {
            return;
        }
        // Numbered before the bounds are checked: a dropped message leaves a gap.
        const uint64_t sequence = ++lastSequence;
        ++counters.accepted;
        if (!enqueue(publisher, topic, data, sequence, timeNs)) {
            ++counters.dropped;
            return;
        }
        counters.peakQueuedBytes = std::max(counters.peakQueuedBytes, heldBytes());
        if (writerIdle || (writerLingering && pending.entries.size() >= kBatchTarget)) {
            workArrived.notify_one();
        }
    } catch (...) {
        // Only the pattern test can throw here (std::bad_alloc); the message is
        // then not kept, and the publisher goes on.
    }
}

bool Recorder::State::enqueue(const std::string* publisher, const std::string& topic,
                              const json& data, uint64_t sequence, int64_t timeNs) {
    if (pending.entries.size() + writingMessages >= options.maxQueuedMessages ||
        heldBytes() >= options.maxQueuedBytes) {
        return false;
    }
    const size_t mark = pending.bytes.size();
    try {
        pending.bytes.append(topic);
        if (publisher != nullptr) {
            pending.bytes.append(*publisher);
        }
        const size_t payloadStart = pending.bytes.size();
        json::to_msgpack(data, pending.bytes);
        // A discarded value encodes to nothing: there is no message to keep.
        if (pending.bytes.size() == payloadStart || heldBytes() > options.maxQueuedBytes) {
            pending.bytes.resize(mark);
            return false;
        }
        pending.entries.push_back(Entry{sequence, timeNs, topic.size(),
                                        publisher != nullptr ? publisher->size() : 0,
                                        pending.bytes.size() - payloadStart, publisher != nullptr});
        return true;
    } catch (...) {
        // A value MessagePack cannot hold, or no memory: counted as dropped.
        pending.bytes.resize(mark);
        return false;
    }
}

// ------------------------------------------------------------------ the file

void Recorder::State::open() {
    // Made here and now, or not at all: never through a link (whose target
    // could be anyone's file), never over a file, and of two recorders started
    // at once on one path exactly one makes it; the other is refused and the
    // first goes on.
    const int made =
        ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (made < 0) {
        if (errno == EEXIST) {
            throw std::invalid_argument(options.path +
                                        ": already exists; a recording is never overwritten");
        }
        // Anything else (no such directory, no permission) SQLite says in its
        // own words below, without creating anything.
    } else {
        ::close(made);
    }
    try {
        int flags = SQLITE_OPEN_READWRITE;
#ifdef SQLITE_OPEN_NOFOLLOW
        flags |= SQLITE_OPEN_NOFOLLOW;
#endif
        db = std::make_unique<sqlite::Database>(options.path, flags);
        db->check(
            sqlite3_busy_timeout(db->handle(), static_cast<int>(std::clamp<int64_t>(
                                                   options.busyTimeout.count(), 0, INT32_MAX))),
            "setting the busy timeout");
        recording::createSchema(
            *db, {{"started_ns", recording::nowNs()}, {"patterns", patterns}, {"recorder", busId}});
        begin = std::make_unique<sqlite::Statement>(*db, "BEGIN", "starting a batch");
        insert = std::make_unique<sqlite::Statement>(
            *db, "INSERT INTO messages(seq, time_ns, topic, publisher, payload) VALUES(?,?,?,?,?)",
            "writing a message");
        commit = std::make_unique<sqlite::Statement>(*db, "COMMIT", "committing a batch");
    } catch (...) {
        closeFile();
        removeRecordingFiles(options.path);
        throw;
    }
}

void Recorder::State::writeLoop() {
    Batch batch;
    while (takeBatch(batch)) {
        std::string failure;
        try {
            writeBatch(batch);
        } catch (const std::exception& error) {
            failure = error.what();
            insert->resetAfterFailure();
            commit->resetAfterFailure();
            if (sqlite3_get_autocommit(db->handle()) == 0 &&
                sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr) != SQLITE_OK) {
                failure += std::string("; rolling back: ") + sqlite3_errmsg(db->handle());
            }
        }
        settleBatch(batch, failure);
        batch.clear();
    }
}

bool Recorder::State::takeBatch(Batch& batch) {
    UniqueLock lock(mutex);
    writerIdle = true;
    workArrived.wait(
        lock, [&]() TAMBERLINE_REQUIRES(mutex) { return !pending.entries.empty() || stopping; });
    writerIdle = false;
    if (!stopping && flushWaiters == 0 && pending.entries.size() < kBatchTarget) {
        writerLingering = true;
        workArrived.wait_for(lock, kBatchLinger, [&]() TAMBERLINE_REQUIRES(mutex) {
            return stopping || flushWaiters > 0 || pending.entries.size() >= kBatchTarget;
        });
        writerLingering = false;
    }
    if (pending.entries.empty()) {
        return false;  // stopping, and everything is written
    }
    std::swap(batch, pending);
    batch.throughSequence = lastSequence;
    writingMessages = batch.entries.size();
    writingBytes = batch.bytes.size();
    return true;
}

void Recorder::State::writeBatch(const Batch& batch) {
    begin->step();
    begin->reset();
    std::string_view bytes(batch.bytes);
    size_t offset = 0;
    for (const Entry& entry : batch.entries) {
        insert->bindInt(1, static_cast<int64_t>(entry.sequence));
        insert->bindInt(2, entry.timeNs);
        insert->bindText(3, bytes.substr(offset, entry.topicSize));
        offset += entry.topicSize;
        if (entry.hasPublisher) {
            insert->bindText(4, bytes.substr(offset, entry.publisherSize));
        } else {
            insert->bindNull(4);
        }
        offset += entry.publisherSize;
        insert->bindBlob(5, bytes.substr(offset, entry.payloadSize));
        offset += entry.payloadSize;
        insert->step();
        insert->reset();
    }
    commit->step();
    commit->reset();
}

void Recorder::State::settleBatch(const Batch& batch, const std::string& failure) {
    {
        Lock lock(mutex);
        writingMessages = 0;
        writingBytes = 0;
        if (failure.empty()) {
            counters.written += batch.entries.size();
            ++counters.batches;
        } else {
            counters.dropped += batch.entries.size();
            ++counters.writeFailures;
            counters.lastError = failure;
        }
        writtenThrough = batch.throughSequence;
    }
    batchWritten.notify_all();
}

void Recorder::State::closeFile() {
    commit.reset();
    insert.reset();
    begin.reset();
    db.reset();
}

// ---------------------------------------------------------------- the facade

Recorder::Recorder(const RecorderOptions& options) : state(std::make_shared<State>(options)) {
    IntraIOManager& router = IntraIOManager::getInstance();
    // The router would silently hand an existing endpoint's id over to the recorder.
    const std::vector<std::string> ids = router.getInstanceIds();
    if (std::find(ids.begin(), ids.end(), state->busId) != ids.end()) {
        throw std::invalid_argument("Recorder: bus instance id '" + state->busId +
                                    "' is already in use");
    }
    state->open();
    state->writer = std::thread([s = state.get()] { s->writeLoop(); });
    try {
        router.registerInstance(state->busId, state);
        for (const std::string& pattern : state->patterns) {
            router.registerSubscription(state->busId, pattern, false);
        }
    } catch (...) {
        router.removeInstance(state->busId);
        {
            Lock lock(state->mutex);
            state->stopping = true;
        }
        state->workArrived.notify_all();
        state->writer.join();
        state->closeFile();
        removeRecordingFiles(options.path);
        throw;
    }
}

Recorder::~Recorder() {
    try {
        stop();
    } catch (const std::exception&) {
        // The messages are committed; only the closing totals are missing, and the
        // file reads as one cut short.
    }
}

const std::string& Recorder::getInstanceId() const {
    return state->busId;
}

const std::string& Recorder::path() const {
    return state->options.path;
}

bool Recorder::flush(std::chrono::milliseconds timeout) {
    UniqueLock lock(state->mutex);
    const uint64_t target = state->lastSequence;
    ++state->flushWaiters;
    state->workArrived.notify_one();
    const bool done =
        state->batchWritten.wait_for(lock, timeout, [&]() TAMBERLINE_REQUIRES(state->mutex) {
            return state->writtenThrough >= target ||
                   (state->pending.entries.empty() && state->writingMessages == 0);
        });
    --state->flushWaiters;
    return done;
}

void Recorder::stop() {
    Lock stopLock(state->stopMutex);
    if (state->stopped) {
        return;
    }
    state->stopped = true;
    // Once removeInstance returns no delivery is under way, and none can start.
    if (!IntraIOManager::hasBeenDestroyed()) {
        IntraIOManager::getInstance().removeInstance(state->busId);
    }
    {
        Lock lock(state->mutex);
        state->stopping = true;
    }
    state->workArrived.notify_all();
    state->writer.join();
    const RecorderStats totals = getStats();
    try {
        state->db->exec("BEGIN", "starting the totals");
        recording::putMeta(*state->db, "kept", totals.written);
        recording::putMeta(*state->db, "dropped", totals.dropped);
        recording::putMeta(*state->db, "finished_ns", recording::nowNs());
        state->db->exec("COMMIT", "committing the totals");
    } catch (...) {
        state->closeFile();
        throw;
    }
    state->closeFile();
}

RecorderStats Recorder::getStats() const {
    Lock lock(state->mutex);
    RecorderStats stats = state->counters;
    stats.queuedMessages = state->pending.entries.size() + state->writingMessages;
    stats.queuedBytes = state->heldBytes();
    return stats;
}

}  // namespace tamberline

#include "tamberline/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "JournalRows.h"
#include "Schema.h"
#include "Sqlite.h"

namespace tamberline {
namespace {

using nlohmann::json;

constexpr const char* kJournalKind = "journal";
// How often a waiter looks whether a commit ended before it sleeps until told.
constexpr int kLooksBeforeSleeping = 64;
// The longest a row nobody waits for stays queued.
constexpr std::chrono::milliseconds kStragglerBound{20};

// One row waiting for the writer.
struct PendingRow {
    enum class Kind { Begin, Finish, Checkpoint, Tick };
    explicit PendingRow(Kind rowKind) : kind(rowKind) {}

    Kind kind;
    int64_t sequence = 0;
    std::string module;
    std::string topic;
    std::string payload;  // MessagePack: the request, or a checkpoint's state
    int64_t tick = 0;
    int64_t place = 0;
    bool applied = false;
    int64_t timeNs = 0;
};

// Each policy's name and the SQLite setting that gives it, in JournalSync's order.
struct SyncPolicy {
    JournalSync sync;
    const char* name;
    const char* pragma;
};
constexpr SyncPolicy kSyncPolicies[] = {
    {JournalSync::Off, "off", "PRAGMA synchronous=OFF"},
    {JournalSync::Batch, "batch", "PRAGMA synchronous=NORMAL"},
    {JournalSync::Always, "always", "PRAGMA synchronous=FULL"},
};

const SyncPolicy& policyOf(JournalSync sync) {
    for (const SyncPolicy& policy : kSyncPolicies) {
        if (policy.sync == sync) {
            return policy;
        }
    }
    return kSyncPolicies[2];  // the safest, for a value outside the enumeration
}

std::string toMessagePack(const json& value) {
    std::string bytes;
    json::to_msgpack(value, bytes);
    return bytes;
}

json readMeta(sqlite::Database& db, const char* key) {
    sqlite::Statement read(db, "SELECT value FROM meta WHERE key = ?",
                           "reading the journal's meta data");
    read.bindText(1, key);
    if (!read.step()) {
        return nullptr;
    }
    const std::string_view text = read.columnBytes(0);
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
}

void removeJournalFiles(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::unlink((path + suffix).c_str());
    }
}

using journal_rows::naming;

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

JournalSync parseJournalSync(const std::string& text) {
    for (const SyncPolicy& policy : kSyncPolicies) {
        if (text == policy.name) {
            return policy.sync;
        }
    }
    throw std::invalid_argument("unknown journal sync '" + text +
                                "' (known: \"off\", \"batch\", \"always\")");
}

const char* journalSyncName(JournalSync sync) {
    return policyOf(sync).name;
}

struct Journal::Impl {
    JournalOptions options;
    std::unique_ptr<sqlite::Database> db;  // the writer thread's alone once it runs
    std::unique_ptr<sqlite::Statement> beginTransaction, commitTransaction, insertMessage,
        insertEntry, updateEntry, insertCheckpoint, markTick;

    mutable std::mutex mutex;
    std::condition_variable wake;     // the writer: rows queued, or stopping
    std::condition_variable durable;  // the waiters: a commit landed, or failed
    std::deque<PendingRow> pending;
    Ticket queued = 0;     // tickets handed out
    Ticket committed = 0;  // tickets whose rows are in the file
    int64_t nextSequence = 1;
    uint64_t requests = 0, checkpoints = 0, commits = 0;
    std::string failure;  // the first failed commit's text; the journal is then failed
    bool stopping = false;
    bool committing = false;  // a commit runs (its rows taken from pending)
    bool woken = false;       // rows nobody waits for are queued
    std::thread writer;

    explicit Impl(JournalOptions journalOptions) : options(std::move(journalOptions)) {}

    void openFile(int flags) {
        db = std::make_unique<sqlite::Database>(options.path, flags);
        db->check(sqlite3_busy_timeout(db->handle(), 2000), "setting the busy timeout");
    }

    void prepare() {
        db->exec(policyOf(options.sync).pragma, "setting the journal's sync mode");
        beginTransaction = std::make_unique<sqlite::Statement>(*db, "BEGIN", "starting a commit");
        commitTransaction = std::make_unique<sqlite::Statement>(*db, "COMMIT", "committing");
        insertMessage = std::make_unique<sqlite::Statement>(
            *db,
            "INSERT INTO messages(seq, time_ns, topic, publisher, payload) VALUES(?,?,?,NULL,?)",
            "writing a request");
        insertEntry = std::make_unique<sqlite::Statement>(
            *db, "INSERT INTO journal(seq, module, tick, place, state) VALUES(?,?,?,?,'in_flight')",
            "writing a request's stamp");
        updateEntry = std::make_unique<sqlite::Statement>(
            *db, "UPDATE journal SET state = ? WHERE seq = ?", "writing a request's outcome");
        insertCheckpoint = std::make_unique<sqlite::Statement>(
            *db, "INSERT INTO checkpoints(tick, after_seq, module, state) VALUES(?,?,?,?)",
            "writing a checkpoint");
        markTick = std::make_unique<sqlite::Statement>(
            *db, "INSERT OR REPLACE INTO meta(key, value) VALUES('tick', ?)", "marking the tick");
    }

    void createTables() {
        // A commit writes each page it changed, and most hold one small request:
        // pages of 1 KiB write a quarter of the default's bytes per commit.
        db->exec("PRAGMA page_size=1024", "setting the journal's page size");
        recording::createSchema(*db, {{"started_ns", recording::nowNs()},
                                      {"kind", kJournalKind},
                                      {"identity", options.identity},
                                      {"sync", journalSyncName(options.sync)}});
        db->exec(
            "CREATE TABLE journal (seq INTEGER PRIMARY KEY, module TEXT NOT NULL,"
            " tick INTEGER NOT NULL, place INTEGER NOT NULL, state TEXT NOT NULL);"
            "CREATE TABLE checkpoints (id INTEGER PRIMARY KEY, tick INTEGER NOT NULL,"
            " after_seq INTEGER NOT NULL, module TEXT NOT NULL, state BLOB NOT NULL);",
            "creating the journal's tables");
    }

    void checkJournal() {
        recording::checkRecording(*db, options.path);
        if (readMeta(*db, "kind") != kJournalKind) {
            throw JournalError(options.path + ": a recording, not a journal");
        }
        const json identity = readMeta(*db, "identity");
        if (identity != options.identity) {
            throw JournalError(options.path +
                               ": the journal of another game (its modules or their "
                               "configurations differ from this manifest's)");
        }
        // A damaged file shows here rather than halfway through a resume.
        sqlite::Statement check(*db, "PRAGMA quick_check", "checking the journal");
        if (!check.step() || check.columnBytes(0) != "ok") {
            throw JournalError(options.path + ": damaged (SQLite's check: " +
                               std::string(check.columnBytes(0)) + ")");
        }
        nextSequence = db->queryInt("SELECT coalesce(max(seq), 0) + 1 FROM messages",
                                    "reading the last request");
    }

    // Queues `row`; its caller awaits it, or the writer commits it soon.
    Ticket enqueue(PendingRow row) {
        std::lock_guard<std::mutex> lock(mutex);
        pending.push_back(std::move(row));
        return ++queued;
    }

    // Queued rows nobody waits for: the writer commits them now.
    void wakeWriter() {
        woken = true;
        wake.notify_one();
    }

    void writeRow(const PendingRow& row) {
        switch (row.kind) {
            case PendingRow::Kind::Begin:
                insertMessage->bindInt(1, row.sequence);
                insertMessage->bindInt(2, row.timeNs);
                insertMessage->bindText(3, row.topic);
                insertMessage->bindBlob(4, row.payload);
                insertMessage->step();
                insertMessage->reset();
                insertEntry->bindInt(1, row.sequence);
                insertEntry->bindText(2, row.module);
                insertEntry->bindInt(3, row.tick);
                insertEntry->bindInt(4, row.place);
                insertEntry->step();
                insertEntry->reset();
                break;
            case PendingRow::Kind::Finish:
                updateEntry->bindText(1, row.applied ? "applied" : "refused");
                updateEntry->bindInt(2, row.sequence);
                updateEntry->step();
                updateEntry->reset();
                break;
            case PendingRow::Kind::Checkpoint:
                insertCheckpoint->bindInt(1, row.tick);
                insertCheckpoint->bindInt(2, row.sequence);
                insertCheckpoint->bindText(3, row.module);
                insertCheckpoint->bindBlob(4, row.payload);
                insertCheckpoint->step();
                insertCheckpoint->reset();
                break;
            case PendingRow::Kind::Tick: {
                // Bound without a copy: the text must outlive the step.
                const std::string tick = std::to_string(row.tick);
                markTick->bindText(1, tick);
                markTick->step();
                markTick->reset();
                break;
            }
        }
    }

    // One transaction for everything queued; throws RecordingError.
    void commitRows(const std::deque<PendingRow>& rows) {
        beginTransaction->step();
        beginTransaction->reset();
        try {
            for (const PendingRow& row : rows) {
                writeRow(row);
            }
            commitTransaction->step();
            commitTransaction->reset();
        } catch (...) {
            insertMessage->resetAfterFailure();
            insertEntry->resetAfterFailure();
            updateEntry->resetAfterFailure();
            insertCheckpoint->resetAfterFailure();
            markTick->resetAfterFailure();
            commitTransaction->resetAfterFailure();
            sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }

    // Commits everything queued, under `lock` (held on entry and on return) and
    // with no other commit running: by the writer thread, or by a caller of
    // awaitDurable that finds nobody committing, so that a lone waiter commits
    // its own rows without handing them to another thread and back, and the
    // rows of waiters who come meanwhile go in the next commit together.
    void commitQueued(std::unique_lock<std::mutex>& lock) {
        committing = true;
        std::deque<PendingRow> rows;
        rows.swap(pending);
        const Ticket through = queued;
        const bool failedBefore = !failure.empty();
        lock.unlock();
        std::string error;
        if (!failedBefore) {
            try {
                commitRows(rows);
            } catch (const std::exception& failed) {
                error = failed.what();
            }
        }
        lock.lock();
        if (!error.empty() && failure.empty()) {
            failure = options.path + ": a commit failed, the journal is closed: " + error;
        }
        if (failure.empty()) {
            ++commits;
            for (const PendingRow& row : rows) {
                checkpoints += row.kind == PendingRow::Kind::Checkpoint ? 1 : 0;
            }
        }
        committed = through;
        committing = false;
        durable.notify_all();
    }

    // The rows nobody waits for (checkpoints, tick marks, an outcome whose reply
    // was given up on) are committed here, at once when woken for them, else
    // within kStragglerBound.
    void writeLoop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait_for(lock, kStragglerBound,
                          [&] { return stopping || (woken && !pending.empty() && !committing); });
            woken = false;
            if (committing) {
                continue;
            }
            if (pending.empty()) {
                if (stopping) {
                    return;  // nothing left
                }
                continue;
            }
            commitQueued(lock);
        }
    }

    void start() {
        writer = std::thread([this] { writeLoop(); });
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wakeWriter();
        }
        if (writer.joinable()) {
            writer.join();
        }
    }
};

Journal::Journal(std::unique_ptr<Impl> journal) : impl(std::move(journal)) {}

Journal::~Journal() {
    impl->stop();
}

std::unique_ptr<Journal> Journal::create(const JournalOptions& options) {
    if (options.path.empty()) {
        throw std::invalid_argument("a journal needs a path");
    }
    auto impl = std::make_unique<Impl>(options);
    // The name is taken exclusively, never through a link, before SQLite opens it (an
    // empty file is an empty database): of two hosts started on one path, one wins.
    const int fd =
        ::open(options.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int error = errno;
        throw JournalError(options.path +
                           (error == EEXIST
                                ? std::string(": already exists; a journal is never overwritten")
                                : ": cannot be created: " + std::string(std::strerror(error))));
    }
    ::close(fd);
    try {
        impl->openFile(SQLITE_OPEN_READWRITE);
        impl->createTables();
        impl->prepare();
    } catch (const RecordingError& error) {
        impl.reset();
        removeJournalFiles(options.path);
        throw JournalError(naming(options.path, error.what()));
    }
    impl->start();
    return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

std::unique_ptr<Journal> Journal::open(const JournalOptions& options) {
    if (!isRegularFile(options.path)) {
        throw JournalError(options.path + ": no journal there (not a regular file)");
    }
    auto impl = std::make_unique<Impl>(options);
    // A read-only look at a file in WAL mode makes its -wal and -shm files; those
    // it made go again with a refusal, so that nothing is left beside the file.
    std::vector<std::string> made;
    for (const char* suffix : {"-wal", "-shm"}) {
        struct stat info {};
        if (::lstat((options.path + suffix).c_str(), &info) != 0) {
            made.push_back(options.path + suffix);
        }
    }
    const auto refuse = [&](const std::string& why) {
        impl.reset();
        for (const std::string& path : made) {
            ::unlink(path.c_str());
        }
        return JournalError(why);
    };
    try {
        // Checked through a read-only connection first, so that a file refused is
        // left exactly as it was.
        impl->openFile(SQLITE_OPEN_READONLY);
        impl->checkJournal();
        impl->openFile(SQLITE_OPEN_READWRITE);
        impl->prepare();
    } catch (const JournalError& error) {
        throw refuse(error.what());
    } catch (const RecordingError& error) {
        throw refuse(naming(options.path, error.what()));
    }
    impl->start();
    return std::unique_ptr<Journal>(new Journal(std::move(impl)));
}

const std::string& Journal::path() const {
    return impl->options.path;
}

Journal::Ticket Journal::begin(JournalRequest& request) {
    PendingRow row(PendingRow::Kind::Begin);
    row.module = request.module;
    row.topic = request.topic;
    row.payload = toMessagePack(request.request);
    row.tick = request.tick;
    row.place = request.place;
    row.timeNs = recording::nowNs();
    std::lock_guard<std::mutex> lock(impl->mutex);
    request.sequence = row.sequence = impl->nextSequence++;
    ++impl->requests;
    impl->pending.push_back(std::move(row));
    return ++impl->queued;
}

Journal::Ticket Journal::finish(int64_t sequence, bool applied) {
    PendingRow row(PendingRow::Kind::Finish);
    row.sequence = sequence;
    row.applied = applied;
    return impl->enqueue(std::move(row));
}

Journal::Ticket Journal::checkpoint(int64_t tick,
                                    const std::map<std::string, nlohmann::json>& states) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    const int64_t through = impl->nextSequence - 1;
    for (const auto& [module, state] : states) {
        PendingRow row(PendingRow::Kind::Checkpoint);
        row.sequence = through;
        row.module = module;
        row.tick = tick;
        row.payload = toMessagePack(state);
        impl->pending.push_back(std::move(row));
    }
    impl->wakeWriter();
    return ++impl->queued;
}

Journal::Ticket Journal::markTick(int64_t tick) {
    PendingRow row(PendingRow::Kind::Tick);
    row.tick = tick;
    std::lock_guard<std::mutex> lock(impl->mutex);
    // One mark waiting is enough: the newest replaces it.
    if (!impl->pending.empty() && impl->pending.back().kind == PendingRow::Kind::Tick) {
        impl->pending.back().tick = tick;
        return impl->queued;
    }
    impl->pending.push_back(std::move(row));
    impl->wakeWriter();
    return ++impl->queued;
}

void Journal::awaitDurable(Ticket ticket) {
    std::unique_lock<std::mutex> lock(impl->mutex);
    while (impl->committed < ticket && impl->failure.empty()) {
        if (!impl->committing) {
            impl->commitQueued(lock);  // nobody commits: this caller does, for all queued
            continue;
        }
        // A commit takes some tens of microseconds: looking again a few times
        // costs less than sleeping through a wake-up.
        for (int look = 0; look < kLooksBeforeSleeping && impl->committing; ++look) {
            lock.unlock();
            std::this_thread::yield();
            lock.lock();
        }
        if (impl->committing) {
            impl->durable.wait(lock);
        }
    }
    if (!impl->failure.empty()) {
        throw JournalError(impl->failure);
    }
}

JournalResumePoint Journal::resumePoint() {
    // A connection of its own, so that the writer's stays the writer's.
    JournalResumePoint point;
    try {
        sqlite::Database db(impl->options.path, SQLITE_OPEN_READONLY);
        {
            sqlite::Statement newest(
                db, "SELECT tick, after_seq FROM checkpoints ORDER BY id DESC LIMIT 1",
                "reading the last checkpoint");
            if (newest.step()) {
                point.tick = newest.columnInt(0);
                point.afterSeq = newest.columnInt(1);
            }
        }
        const json standing = readMeta(db, "tick");
        point.standing = std::max<int64_t>(
            point.tick, standing.is_number_integer() ? standing.get<int64_t>() : 0);
        sqlite::Statement states(
            db,
            "SELECT module, state FROM checkpoints WHERE tick = ? AND after_seq = ?"
            " ORDER BY id",
            "reading the checkpoint's states");
        states.bindInt(1, point.tick);
        states.bindInt(2, point.afterSeq);
        while (states.step()) {
            point.states[std::string(states.columnBytes(0))] =
                recording::decodePayload(states.columnBytes(1), 0);
        }
        sqlite::Statement rows(
            db,
            (std::string(journal_rows::kRequestColumns) +
             ", j.state FROM journal j JOIN messages m ON m.seq = j.seq"
             " WHERE j.seq > ? AND j.state NOT IN ('refused', 'poisoned') ORDER BY j.seq")
                .c_str(),
            "reading the requests after the checkpoint");
        rows.bindInt(1, point.afterSeq);
        while (rows.step()) {
            (rows.columnBytes(6) == "applied" ? point.applied : point.inFlight)
                .push_back(journal_rows::requestOfRow(rows));
        }
    } catch (const JournalError&) {
        throw;
    } catch (const RecordingError& error) {
        throw JournalError(naming(impl->options.path, error.what()));
    }
    return point;
}

std::vector<JournalRequest> Journal::appliedThrough(int64_t throughSeq,
                                                    const std::set<std::string>& modules) {
    return journal_rows::selectRequests(
        impl->options.path, "j.seq <= ? AND j.state = 'applied'",
        "reading the requests before the checkpoint",
        [&](sqlite::Statement& rows) { rows.bindInt(1, throughSeq); },
        [&](sqlite::Statement& rows) {
            return modules.count(std::string(rows.columnBytes(1))) != 0;
        });
}

nlohmann::json Journal::getStats() const {
    std::lock_guard<std::mutex> lock(impl->mutex);
    return {{"requests", impl->requests},       {"checkpoints", impl->checkpoints},
            {"commits", impl->commits},         {"pending", impl->queued - impl->committed},
            {"failed", !impl->failure.empty()}, {"last_error", impl->failure}};
}

}  // namespace tamberline

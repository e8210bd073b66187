// Helpers of the recorder's tests (TestSupport.h has the ones every area shares).
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "tamberline/Recording.h"

namespace recordtest {

// Every message of the recording at `path`, in order. Throws what the reader
// throws (RecordingError for a file that is not a complete recording).
inline std::vector<tamberline::RecordedMessage> readAll(const std::string& path) {
    tamberline::RecordingReader reader(path);
    std::vector<tamberline::RecordedMessage> messages;
    reader.forEach(0, [&](const tamberline::RecordedMessage& m) {
        messages.push_back(m);
        return true;
    });
    return messages;
}

// Another connection's write lock on the file at `path`, taken on construction
// and held until release() or the end of its life: a recorder's writer waits
// for it (up to its busy timeout).
class WriteLock {
  public:
    explicit WriteLock(const std::string& path) {
        locked = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() { release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Whether the lock was taken.
    bool held() const { return locked; }
    // Gives the lock up and closes the connection; whether giving it up succeeded.
    bool release() {
        const bool released =
            locked && sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK;
        locked = false;
        sqlite3_close(db);
        db = nullptr;
        return released;
    }

  private:
    sqlite3* db = nullptr;
    bool locked = false;
};

}  // namespace recordtest

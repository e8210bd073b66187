// A thin owner of an SQLite connection and its prepared statements for the
// recording code. Every call's result is checked; a failure throws RecordingError
// with what was being done and SQLite's own text (sqlite3_errmsg). Not
// thread-safe: one thread uses a connection at a time. Internal to the library.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tamberline/Recording.h"

namespace tamberline::sqlite {

class Database {
  public:
    // Opens `path` with the sqlite3_open_v2 `flags`; throws RecordingError.
    Database(const std::string& path, int flags);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    sqlite3* handle() const { return db; }
    // Runs statements that return no rows we need; throws RecordingError.
    void exec(const char* sql, const char* what);
    // The first column of the first row of `sql` as an integer; throws RecordingError.
    int64_t queryInt(const char* sql, const char* what);
    // Throws RecordingError("<what>: <sqlite3_errmsg>") unless rc is one of the two.
    void check(int rc, const char* what, int ok = SQLITE_OK, int alsoOk = SQLITE_OK) const;

  private:
    sqlite3* db = nullptr;
};

class Statement {
  public:
    Statement(Database& database, const char* sql, const char* what);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Binds without copying: the bytes must stay until the next step or reset.
    void bindInt(int index, int64_t value);
    void bindText(int index, std::string_view text);
    void bindBlob(int index, std::string_view bytes);
    void bindNull(int index);
    // True when a row is ready, false when done; throws RecordingError.
    bool step();
    // Ready to run again, bindings cleared.
    void reset();
    // The same after a step that threw: SQLite's reset then repeats that error,
    // which has been reported already. Never throws.
    void resetAfterFailure() noexcept;

    int64_t columnInt(int index) const;
    bool columnIsNull(int index) const;
    // The column's bytes, valid until the next step or reset.
    std::string_view columnBytes(int index) const;

  private:
    Database& database;
    sqlite3_stmt* statement = nullptr;
    const char* what;
};

}  // namespace tamberline::sqlite

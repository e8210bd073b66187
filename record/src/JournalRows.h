// Pieces the journal's files share: reading a request's row, and an error's
// text that names the file once. Internal to the record library.
#pragma once

#include <string>
#include <vector>

#include "Schema.h"
#include "Sqlite.h"
#include "tamberline/Journal.h"

namespace tamberline::journal_rows {

// What a query reading requests selects first, in this order (then what it
// adds): the row's sequence number, module, topic, payload, tick and place.
constexpr const char* kRequestColumns =
    "SELECT m.seq, j.module, m.topic, m.payload, j.tick, j.place";

// The request on the row `rows` stands on (selected with kRequestColumns).
inline JournalRequest requestOfRow(sqlite::Statement& rows) {
    JournalRequest request;
    request.sequence = rows.columnInt(0);
    request.module = std::string(rows.columnBytes(1));
    request.topic = std::string(rows.columnBytes(2));
    request.request =
        recording::decodePayload(rows.columnBytes(3), static_cast<uint64_t>(request.sequence));
    request.tick = rows.columnInt(4);
    request.place = rows.columnInt(5);
    return request;
}

// An error's text that names the file once.
inline std::string naming(const std::string& path, const std::string& what);

// The requests of the journal at `path` whose rows `where` ("j.state = ?"...)
// selects, in order, each one `keep` accepts; `bind` binds the parameters of
// `where`. Throws JournalError naming the file.
template <typename Bind, typename Keep>
std::vector<JournalRequest> selectRequests(const std::string& path, const std::string& where,
                                           const char* what, Bind bind, Keep keep) {
    std::vector<JournalRequest> requests;
    try {
        sqlite::Database db(path, SQLITE_OPEN_READONLY);
        const std::string query = std::string(kRequestColumns) +
                                  " FROM journal j JOIN messages m ON m.seq = j.seq WHERE " +
                                  where + " ORDER BY j.seq";
        sqlite::Statement rows(db, query.c_str(), what);
        bind(rows);
        while (rows.step()) {
            if (keep(rows)) {
                requests.push_back(requestOfRow(rows));
            }
        }
    } catch (const JournalError&) {
        throw;
    } catch (const RecordingError& error) {
        throw JournalError(naming(path, error.what()));
    }
    return requests;
}

// An error's text that names the file once.
inline std::string naming(const std::string& path, const std::string& what) {
    return what.rfind(path, 0) == 0 ? what : path + ": " + what;
}

}  // namespace tamberline::journal_rows

// The journal's poisonous requests (see Journal.h): marked on a connection of
// their own, since a resume marks a few at most, and read the same way.
#include <string>

#include "JournalRows.h"

namespace tamberline {

using journal_rows::naming;

void Journal::poison(int64_t sequence) {
    try {
        sqlite::Database db(path(), SQLITE_OPEN_READWRITE);
        db.check(sqlite3_busy_timeout(db.handle(), 5000), "setting the busy timeout");
        db.exec("BEGIN IMMEDIATE", "starting to mark a poisonous request");
        sqlite::Statement mark(
            db, "UPDATE journal SET state = 'poisoned' WHERE seq = ? AND state = 'in_flight'",
            "marking a poisonous request");
        mark.bindInt(1, sequence);
        mark.step();
        if (sqlite3_changes(db.handle()) != 1) {
            throw JournalError(path() + ": request " + std::to_string(sequence) +
                               " is not in flight, so it cannot be marked poisonous");
        }
        db.exec("COMMIT", "committing a poisonous request");
    } catch (const JournalError&) {
        throw;
    } catch (const RecordingError& error) {
        throw JournalError(naming(path(), error.what()));
    }
}

std::vector<JournalRequest> Journal::poisoned() {
    return journal_rows::selectRequests(
        path(), "j.state = 'poisoned'", "reading the poisonous requests", [](sqlite::Statement&) {},
        [](sqlite::Statement&) { return true; });
}

std::string Journal::poisonKey(const std::string& module, const std::string& topic,
                               const nlohmann::json& request) {
    nlohmann::json body = request;
    if (body.is_object()) {
        body.erase("request_id");
        body.erase("reply_to");
    }
    // Each part after its length: no module and topic run into each other.
    return std::to_string(module.size()) + ':' + module + std::to_string(topic.size()) + ':' +
           topic + body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tamberline

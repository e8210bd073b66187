#include "Sqlite.h"

namespace tamberline::sqlite {

Database::Database(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A handle is returned even on failure (except out of memory) and holds the text.
        const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        throw RecordingError(path + ": cannot open: " + reason);
    }
    check(sqlite3_extended_result_codes(db, 1), "enabling extended result codes");
}

Database::~Database() {
    // Statements are finalized by their owners first, so close cannot be refused.
    sqlite3_close(db);
}

void Database::check(int rc, const char* what, int ok, int alsoOk) const {
    if (rc != ok && rc != alsoOk) {
        throw RecordingError(std::string(what) + ": " + sqlite3_errmsg(db));
    }
}

void Database::exec(const char* sql, const char* what) {
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), what);
}

int64_t Database::queryInt(const char* sql, const char* what) {
    Statement query(*this, sql, what);
    if (!query.step()) {
        throw RecordingError(std::string(what) + ": no result");
    }
    return query.columnInt(0);
}

Statement::Statement(Database& owner, const char* sql, const char* whatFor)
    : database(owner), what(whatFor) {
    database.check(sqlite3_prepare_v2(database.handle(), sql, -1, &statement, nullptr), what);
}

Statement::~Statement() {
    // finalize only repeats the last step's result, which step has checked.
    sqlite3_finalize(statement);
}

void Statement::bindInt(int index, int64_t value) {
    database.check(sqlite3_bind_int64(statement, index, value), what);
}

void Statement::bindText(int index, std::string_view text) {
    database.check(
        sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8),
        what);
}

void Statement::bindBlob(int index, std::string_view bytes) {
    // A zero-length blob with a null pointer would bind NULL; the data pointer of
    // a string_view is never null here, so an empty payload stays a blob.
    database.check(sqlite3_bind_blob64(statement, index, bytes.data(), bytes.size(), SQLITE_STATIC),
                   what);
}

void Statement::bindNull(int index) {
    database.check(sqlite3_bind_null(statement, index), what);
}

bool Statement::step() {
    const int rc = sqlite3_step(statement);
    database.check(rc, what, SQLITE_ROW, SQLITE_DONE);
    return rc == SQLITE_ROW;
}

void Statement::reset() {
    database.check(sqlite3_reset(statement), what);
    database.check(sqlite3_clear_bindings(statement), what);
}

void Statement::resetAfterFailure() noexcept {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

int64_t Statement::columnInt(int index) const {
    return sqlite3_column_int64(statement, index);
}

bool Statement::columnIsNull(int index) const {
    return sqlite3_column_type(statement, index) == SQLITE_NULL;
}

std::string_view Statement::columnBytes(int index) const {
    // Blob first, then the size: the order SQLite documents for a stable pointer.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, index));
    const int size = sqlite3_column_bytes(statement, index);
    return bytes == nullptr ? std::string_view()
                            : std::string_view(bytes, static_cast<size_t>(size));
}

}  // namespace tamberline::sqlite

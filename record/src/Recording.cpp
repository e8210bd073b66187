#include "tamberline/Recording.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

#include "Schema.h"
#include "Sqlite.h"
#include "tamberline/JsonDepth.h"

namespace tamberline {
namespace {

using nlohmann::json;

// Builds the value like the library's own MessagePack reader, but refuses to
// open a container beyond the bus's nesting limit, so a damaged or hostile file
// cannot make the reader recurse deep.
class DepthLimitedBuilder {
  public:
    // With false the DOM parser records a parse error instead of throwing it, so decodePayload
    // sees the failure through failed() and raises its own RecordingError.
    explicit DepthLimitedBuilder(json& result) : dom(result, false) {}

    bool null() { return dom.null(); }
    bool boolean(bool value) { return dom.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        return dom.number_float(value, text);
    }
    bool string(json::string_t& value) { return dom.string(value); }
    bool binary(json::binary_t& value) { return dom.binary(value); }
    // open() runs first, so a refused container never reaches the DOM parser, and the false result
    // stops the reader.
    bool start_object(size_t elements) { return open() && dom.start_object(elements); }
    bool key(json::string_t& value) { return dom.key(value); }
    bool end_object() { return close() && dom.end_object(); }
    bool start_array(size_t elements) { return open() && dom.start_array(elements); }
    bool end_array() { return close() && dom.end_array(); }
    bool parse_error(size_t position, const std::string& token, const json::exception& error) {
        return dom.parse_error(position, token, error);
    }
    bool failed() const { return dom.is_errored() || tooDeep; }

  private:
    bool open() {
        // Counts the containers open at this moment, not all those seen: [[],[]] reaches 2 twice
        // but never 3. A depth of exactly kMaxJsonDepth is still accepted; one level more is
        // refused.
        tooDeep = ++depth > kMaxJsonDepth;
        return !tooDeep;
    }
    bool close() {
        --depth;
        return true;
    }

    nlohmann::detail::json_sax_dom_parser<json> dom;
    size_t depth = 0;
    bool tooDeep = false;
};

// Meta values are stored as text. Text that parses as JSON keeps its type, so 12 becomes a number;
// anything else, such as abc, or a value nested too deep, is returned as a plain string instead of
// failing the summary.
json parseMetaValue(std::string_view text) {
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    return value.is_discarded() || exceedsJsonDepth(value) ? json(std::string(text)) : value;
}

}  // namespace

namespace recording {

// The sequence number serves only to name the message in the error text.
json decodePayload(std::string_view bytes, uint64_t sequence) {
    json value;
    DepthLimitedBuilder builder(value);
    const auto* begin = reinterpret_cast<const uint8_t*>(bytes.data());
    // The final true asks for strict reading: the value must end at the last byte, so trailing
    // bytes fail just as a truncated or empty payload does.
    const bool complete =
        json::sax_parse(begin, begin + bytes.size(), &builder, json::input_format_t::msgpack, true);
    if (!complete || builder.failed()) {
        throw RecordingError("message " + std::to_string(sequence) +
                             ": payload is not MessagePack the bus accepts");
    }
    return value;
}

}  // namespace recording

json RecordingSummary::toJson() const {
    json perTopic = json::array();
    for (const RecordedTopic& topic : topics) {
        perTopic.push_back({{"topic", topic.topic},
                            {"count", topic.count},
                            {"first_ns", topic.firstNs},
                            {"last_ns", topic.lastNs},
                            {"bytes", topic.payloadBytes}});
    }
    return {{"schema_version", schemaVersion},
            {"complete", complete},
            {"messages", messages},
            {"first_ns", firstNs},
            {"last_ns", lastNs},
            // Times from a file written elsewhere may be anything: no overflow,
            // and none for times out of order.
            {"duration_s", lastNs >= firstNs ? static_cast<double>(static_cast<uint64_t>(lastNs) -
                                                                   static_cast<uint64_t>(firstNs)) /
                                                   1e9
                                             : 0.0},
            {"meta", meta},
            {"topics", std::move(perTopic)}};
}

struct RecordingReader::Impl {
    std::string path;
    sqlite::Database db;

    // Read-write (SQLite falls back to read-only for a write-protected file) but
    // never created: only a writing connection can fold a killed recorder's
    // write-ahead log into the file and remove it on close; a read-only one
    // would leave the -wal and -shm files behind. Nothing else is written.
    explicit Impl(const std::string& file) : path(file), db(openable(file), SQLITE_OPEN_READWRITE) {
        // A file from elsewhere is read with bounds: no value longer than any
        // message a recorder keeps, and work in proportion to the file's size
        // (SQLite's virtual machine steps, counted a thousand at a time).
        sqlite3_limit(db.handle(), SQLITE_LIMIT_LENGTH, kMaxValueBytes);
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(file, error);
        const uint64_t bytes = error ? 0 : static_cast<uint64_t>(size);
        budget = std::max<uint64_t>(kMinBytes, bytes) / 1000 * kStepsPerByte;
        sqlite3_progress_handler(db.handle(), 1000, &Impl::progress, this);
    }

    // A FIFO or a device would block the first read, or never end.
    static const std::string& openable(const std::string& file) {
        std::error_code error;
        const auto status = std::filesystem::status(file, error);
        if (!error && std::filesystem::exists(status) &&
            !std::filesystem::is_regular_file(status)) {
            throw RecordingError(file + ": not a recording (not a regular file)");
        }
        return file;
    }

    // The most bytes of one value read: a recorder's whole queue (64 MiB by
    // default) several times over.
    static constexpr int kMaxValueBytes = 256 << 20;
    // What reading a recording takes at most per byte of its file: a scan and
    // a sort of each row take a small fraction of it.
    static constexpr uint64_t kStepsPerByte = 1000;
    static constexpr uint64_t kMinBytes = 1 << 20;
    uint64_t budget = 0;  // in thousands of steps
    uint64_t spent = 0;
    static int progress(void* self) {
        auto* impl = static_cast<Impl*>(self);
        return ++impl->spent > impl->budget ? 1 : 0;
    }
    // A statement the budget ended fails with this rather than SQLite's "interrupted".
    void throwIfOverBudget() const {
        if (spent > budget) {
            throw RecordingError(path +
                                 ": reading it takes more work than a recording of its size can "
                                 "need (a crafted file?); gave up");
        }
    }
};

// If the check throws, impl is already built and is destroyed with its database connection, so no
// half-open reader remains.
RecordingReader::RecordingReader(const std::string& path) : impl(std::make_unique<Impl>(path)) {
    recording::checkRecording(impl->db, path);
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
RecordingReader::~RecordingReader() = default;

const std::string& RecordingReader::path() const {
    return impl->path;
}

RecordingSummary RecordingReader::summary() try {
    RecordingSummary summary;
    summary.schemaVersion =
        static_cast<int>(impl->db.queryInt("PRAGMA user_version", "reading the schema version"));
    sqlite::Statement meta(impl->db, "SELECT key, value FROM meta ORDER BY key",
                           "reading the meta data");
    while (meta.step()) {
        summary.meta[std::string(meta.columnBytes(0))] = parseMetaValue(meta.columnBytes(1));
    }
    summary.complete = summary.meta.contains("finished_ns");
    sqlite::Statement topics(impl->db,
                             "SELECT topic, count(*), min(time_ns), max(time_ns),"
                             " sum(length(payload)) FROM messages GROUP BY topic ORDER BY topic",
                             "summing the topics");
    while (topics.step()) {
        RecordedTopic topic{std::string(topics.columnBytes(0)),
                            static_cast<uint64_t>(topics.columnInt(1)), topics.columnInt(2),
                            topics.columnInt(3), static_cast<uint64_t>(topics.columnInt(4))};
        summary.firstNs =
            summary.messages == 0 ? topic.firstNs : std::min(summary.firstNs, topic.firstNs);
        summary.lastNs = std::max(summary.lastNs, topic.lastNs);
        summary.messages += topic.count;
        summary.topics.push_back(std::move(topic));
    }
    return summary;
} catch (const RecordingError&) {
    impl->throwIfOverBudget();
    throw;
}

void RecordingReader::forEach(int64_t fromNs,
                              const std::function<bool(const RecordedMessage&)>& visit) try {
    sqlite::Statement rows(impl->db,
                           "SELECT seq, time_ns, topic, publisher, payload FROM messages"
                           " WHERE time_ns >= ? ORDER BY seq",
                           "reading the messages");
    rows.bindInt(1, fromNs);
    RecordedMessage message;
    while (rows.step()) {
        message.sequence = static_cast<uint64_t>(rows.columnInt(0));
        message.timeNs = rows.columnInt(1);
        message.topic.assign(rows.columnBytes(2));
        message.publisher.reset();
        if (!rows.columnIsNull(3)) {
            message.publisher.emplace(rows.columnBytes(3));
        }
        message.data = recording::decodePayload(rows.columnBytes(4), message.sequence);
        if (!visit(message)) {
            return;
        }
    }
} catch (const RecordingError&) {
    impl->throwIfOverBudget();
    throw;
}

}  // namespace tamberline

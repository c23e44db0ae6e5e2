/*
 * Wraps the SQLite C API. Connection owns a handle and a small cache of prepared statements kept
 * in most-recently-used order. Statement steps a query and reads typed columns, reporting errors
 * as Result values. Transaction rolls back unless it is committed. On top of these sit helpers
 * that build SQL fragments (LIKE escaping, numbered placeholders, volume scope clauses, folder
 * ranges), capped row counts, mapping of rows to AssetFile, and writers that upsert asset rows and
 * keep two full-text tables, keyed by the asset's rowid, in step with them. The writers borrow
 * cached statements, which go back to the connection's cache when the writers are destroyed.
 * Rebuild routines refill the full-text tables from assets, either all at once or in batches with
 * progress reports.
 */
#include "quarn_core/sqlite.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/stringpiece.h>

#include "quarn_core/cjk.hpp"
#include "quarn_core/utf8.hpp"

namespace quarn_core::sqlite {

// The connection's own message is used only when its last error code matches rc, as an extended
// code or as the primary code in the low byte. For example, rc 517 matches a connection code of 5.
// Otherwise the generic text for rc is used.
Error map_sql_error(sqlite3* db, int rc) {
    const char* msg = db ? sqlite3_errmsg(db) : nullptr;
    if (!msg || !*msg || (db && sqlite3_extended_errcode(db) != rc && sqlite3_errcode(db) != (rc & 0xff)))
        msg = sqlite3_errstr(rc);
    return Error::database(msg ? msg : "unknown error");
}

Error map_sql_error(std::string message) { return Error::database(std::move(message)); }

// ---------------------------------------------------------------- Statement

Statement& Statement::bind(int idx, std::nullptr_t) {
    // Each bind returns *this so that calls can be chained.
    sqlite3_bind_null(stmt_.get(), idx);
    return *this;
}
Statement& Statement::bind(int idx, std::int64_t v) {
    sqlite3_bind_int64(stmt_.get(), idx, v);
    return *this;
}
Statement& Statement::bind(int idx, double v) {
    sqlite3_bind_double(stmt_.get(), idx, v);
    return *this;
}
Statement& Statement::bind(int idx, std::string_view v) {
    // SQLite binds NULL for a null pointer; an empty view (which may have one) is the text ''.
    sqlite3_bind_text64(stmt_.get(), idx, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    return *this;
}
// Binds values to consecutive indices starting at first, as ScopeClause::params expects.
Statement& Statement::bind_all(int first, const std::vector<std::string>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(first + static_cast<int>(i), values[i]);
    return *this;
}

// Returns true for a row and false once the statement is done. On an error, the message is
// captured first, then the statement is reset so it can run again from the start.
Result<bool> Statement::step() {
    // A statement that writes while its connection holds only a read lock would have to
    // upgrade it, which fails at once whenever another connection writes: begin the
    // transaction with Transaction::begin, and reset reads before writing outside one.
    assert(sqlite3_stmt_busy(stmt_.get()) || sqlite3_stmt_readonly(stmt_.get()) ||
           sqlite3_txn_state(db_, "main") != SQLITE_TXN_READ);
    int rc = sqlite3_step(stmt_.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    Error e = map_sql_error(db_, rc);
    sqlite3_reset(stmt_.get());
    return std::unexpected(std::move(e));
}

// Runs the statement to completion, discarding any rows. It returns the rows changed by the last
// insert, update or delete on the connection. The reset keeps the bindings.
Result<int> Statement::execute() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) break;
    }
    int changed = sqlite3_changes(db_);
    sqlite3_reset(stmt_.get());
    return changed;
}

// Unlike execute, this also clears the bindings, so any parameter not rebound reads as NULL.
Statement& Statement::reset() {
    sqlite3_reset(stmt_.get());
    sqlite3_clear_bindings(stmt_.get());
    return *this;
}

namespace {
// Storage classes outside the four named ones are reported as Null.
const char* type_name(int t) {
    switch (t) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}
}  // namespace

Error Statement::column_error(int col, const char* wanted) const {
    const char* name = sqlite3_column_name(stmt_.get(), col);
    return Error::database(fmt::format("Invalid column type {} at index: {}, name: {} (expected {})",
                                       type_name(column_type(col)), col, name ? name : "?", wanted));
}

// The check is strict: a REAL value, or a TEXT value holding digits, is rejected rather than
// converted.
Result<std::int64_t> Statement::get_i64(int col) const {
    if (column_type(col) != SQLITE_INTEGER) return std::unexpected(column_error(col, "Integer"));
    return sqlite3_column_int64(stmt_.get(), col);
}

// An INTEGER column is accepted here and widened to double.
Result<double> Statement::get_f64(int col) const {
    int t = column_type(col);
    if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(stmt_.get(), col);
    return std::unexpected(column_error(col, "Real"));
}

// The length comes from the byte count, so text containing NUL bytes is kept whole; a BLOB is
// rejected.
Result<std::string> Statement::get_text(int col) const {
    if (column_type(col) != SQLITE_TEXT) return std::unexpected(column_error(col, "Text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), col));
    int n = sqlite3_column_bytes(stmt_.get(), col);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// Any nonzero integer reads as true.
Result<bool> Statement::get_bool(int col) const {
    auto v = get_i64(col);
    if (!v) return std::unexpected(v.error());
    return *v != 0;
}

Result<std::int64_t> Statement::get_ranged(int col, std::int64_t lo, std::int64_t hi) const {
    auto v = get_i64(col);
    if (!v) return std::unexpected(v.error());
    // Both bounds are inclusive.
    if (*v < lo || *v > hi) {
        const char* name = sqlite3_column_name(stmt_.get(), col);
        return std::unexpected(Error::database(
            fmt::format("Integer {} out of range at index {} ({})", *v, col, name ? name : "?")));
    }
    return *v;
}

// ---------------------------------------------------------------- Connection

namespace {

// Holds the steady-clock time, in nanoseconds, of the most recent busy wait on any connection; 0
// means no wait has happened yet. It is shared across threads, and relaxed ordering is enough
// because only the timestamp itself is read.
std::atomic<std::int64_t> g_last_lock_wait{0};

// Short steps at first: a background writer that sees the mark lets go within milliseconds,
// and only a writer of another program holds on for longer.
constexpr int kBusyTimeoutMs = 5000;
constexpr int kShortWaits = 50;  // of 1 ms, then 5 ms each

// SQLite calls this busy handler with count set to the number of earlier calls for the same lock
// attempt. The time waited is estimated from count, not measured: the first 50 calls sleep 1 ms
// each and later calls sleep 5 ms each. At count 1040 the estimate reaches 50 + 990 × 5 = 5000 ms,
// and returning 0 makes the statement fail with SQLITE_BUSY.
int wait_for_lock(void*, int count) {
    g_last_lock_wait.store(lock_waits::now(), std::memory_order_relaxed);
    const int waited_ms = count < kShortWaits ? count : kShortWaits + (count - kShortWaits) * 5;
    if (waited_ms >= kBusyTimeoutMs) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < kShortWaits ? 1 : 5));
    return 1;
}

}  // namespace

std::int64_t lock_waits::last() { return g_last_lock_wait.load(std::memory_order_relaxed); }

// The value is only meaningful when compared with other values from now() or last().
std::int64_t lock_waits::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A moved-from or ownerless statement is dropped rather than given back.
CachedStatement::~CachedStatement() {
    if (owner_ && stmt_) owner_->give_back(std::move(sql_), std::move(stmt_));
}

// SQLITE_OPEN_NOMUTEX turns off SQLite's per-handle locking, so a connection must be used by one
// thread at a time. Extended result codes are switched on, which the comparison in map_sql_error
// relies on.
Result<Connection> Connection::open(const std::filesystem::path& path, std::size_t cache_capacity) {
    Connection c;
    c.cache_capacity_ = cache_capacity;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = map_sql_error(c.db_, rc);
        return std::unexpected(std::move(e));  // destructor closes the half-open handle
    }
    sqlite3_extended_result_codes(c.db_, 1);
    sqlite3_busy_handler(c.db_, &wait_for_lock, nullptr);
    return c;
}

Connection::Connection(Connection&& o) noexcept
    : db_(std::exchange(o.db_, nullptr)), cache_capacity_(o.cache_capacity_), cache_(std::move(o.cache_)) {}

Connection& Connection::operator=(Connection&& o) noexcept {
    if (this != &o) {
        close();
        db_ = std::exchange(o.db_, nullptr);
        cache_capacity_ = o.cache_capacity_;
        cache_ = std::move(o.cache_);
    }
    return *this;
}

Connection::~Connection() { close(); }

// The cache is cleared before the handle closes, so the cached statements go first.
void Connection::close() {
    cache_.clear();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

// The text is copied to get a NUL-terminated string. sqlite3_exec then runs every statement in it,
// and its error message is freed with sqlite3_free.
Status Connection::execute_batch(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        return std::unexpected(Error::database(std::move(msg)));
    }
    return {};
}

Result<int> Connection::execute(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    return st->execute();
}

Result<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // An explicit length is passed, so the view need not be NUL-terminated. Only the first
    // statement in the text is compiled.
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(raw);
        return std::unexpected(map_sql_error(db_, rc));
    }
    return Statement(db_, StmtPtr(raw));
}

// The search matches the exact SQL text. A hit is taken out of the cache, so a statement is never
// held in two places at once. A second request for the same text while the first is still out
// prepares a fresh statement, so the cache can later hold two entries with the same text.
Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->first == sql) {
            Statement st = std::move(it->second);
            std::string key = std::move(it->first);
            cache_.erase(it);
            return CachedStatement(this, std::move(key), std::move(st));
        }
    }
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    return CachedStatement(this, std::string(sql), std::move(*st));
}

// Given-back statements go to the front, and the oldest fall off the back beyond capacity. With
// capacity 0, or after the connection is closed, the statement is not kept. The reset clears the
// bindings, so a reused statement starts with NULL parameters.
void Connection::give_back(std::string sql, Statement stmt) {
    if (!db_ || cache_capacity_ == 0) return;
    stmt.reset();
    cache_.emplace_front(std::move(sql), std::move(stmt));
    while (cache_.size() > cache_capacity_) cache_.pop_back();
}

// Reads the first column of the first row only. It fails if there are no rows or if that value is
// not an integer.
Result<std::int64_t> Connection::query_i64(std::string_view sql) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error::database("Query returned no rows"));
    return st->get_i64(0);
}

// ---------------------------------------------------------------- Transaction

Result<Transaction> Transaction::begin_as(Connection& conn, const char* sql) {
    // A Transaction object exists only once BEGIN has succeeded.
    auto r = conn.execute_batch(sql);
    if (!r) return std::unexpected(r.error());
    return Transaction(&conn);
}

// IMMEDIATE takes the write lock at once, waiting through the busy handler, so later writes in the
// transaction need no lock upgrade.
Result<Transaction> Transaction::begin(Connection& conn) { return begin_as(conn, "BEGIN IMMEDIATE"); }

Result<Transaction> Transaction::read(Connection& conn) { return begin_as(conn, "BEGIN DEFERRED"); }

// A transaction that was not committed is rolled back when it goes out of scope.
Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
    // conn_ is cleared first, so a second commit, a rollback, or the destructor does nothing
    // afterwards.
    Connection* c = std::exchange(conn_, nullptr);
    if (!c) return {};
    auto r = c->execute_batch("COMMIT");
    if (!r) {
        // If COMMIT fails while a transaction is still open, it is rolled back so the connection
        // is not left inside it. The COMMIT error is the one returned.
        if (c->in_transaction()) (void)c->execute_batch("ROLLBACK");
        return r;
    }
    return {};
}

void Transaction::rollback() {
    Connection* c = std::exchange(conn_, nullptr);
    // ROLLBACK is sent only while the connection reports an open transaction.
    if (c && c->in_transaction()) (void)c->execute_batch("ROLLBACK");
}

// ---------------------------------------------------------------- helpers

std::string escape_like(std::string_view text) {
    // Puts a backslash before \, % and _ so the text matches literally under ESCAPE '\'. For
    // example, 50%_a becomes 50\%\_a. Bytes of multi-byte UTF-8 characters never equal these ASCII
    // bytes.
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '\\' || ch == '%' || ch == '_') out.push_back('\\');
        out.push_back(ch);
    }
    return out;
}

// The range is inclusive: (3, 5) gives ?3, ?4, ?5, and first > last gives an empty list. The loop
// stops on equality, so last = SIZE_MAX does not wrap around.
std::vector<std::string> numbered_placeholders(std::size_t first, std::size_t last) {
    std::vector<std::string> out;
    if (first > last) return out;
    for (std::size_t i = first;; ++i) {
        out.push_back(fmt::format("?{}", i));
        if (i == last) return out;
    }
}

// A single volume takes precedence, giving " AND col = ?first". A non-empty online list gives an
// IN clause with consecutive numbers; for example, {a, b} with first 3 gives " IN (?3, ?4)". An
// empty online list gives " AND 0", which matches no rows. With neither, the clause is empty and
// has no parameters.
ScopeClause scope_clause(const std::optional<std::string>& volume,
                         const std::optional<std::vector<std::string>>& online, int first,
                         std::string_view column) {
    ScopeClause sc;
    if (volume) {
        sc.sql = fmt::format(" AND {} = ?{}", column, first);
        sc.params.push_back(*volume);
    } else if (online && !online->empty()) {
        std::string ph;
        for (std::size_t i = 0; i < online->size(); ++i) {
            if (i) ph += ", ";
            ph += fmt::format("?{}", first + static_cast<int>(i));
        }
        sc.sql = fmt::format(" AND {} IN ({})", column, ph);
        sc.params = *online;
    } else if (online) {
        sc.sql = " AND 0";
    }
    return sc;
}

// '0' is the byte right after '/', so the range [dir/, dir0) holds exactly the paths that begin
// with dir/.
FolderBounds folder_bounds(std::string_view dir) {
    return {std::string(dir) + "/", std::string(dir) + "0"};
}

std::string below_folder_sql(std::string_view column, std::string_view lo_expr, std::string_view hi_expr) {
    return fmt::format("({0} >= ({1}) AND {0} < ({2}))", column, lo_expr, hi_expr);
}

// Counts an asset whose rel_path equals dir itself as well as everything below it, using the same
// rule as migration step 11.
Result<std::int64_t> count_assets_at_or_below(Connection& conn, std::string_view volume_uuid, std::string_view dir) {
    const FolderBounds b = folder_bounds(dir);
    auto st = conn.prepare(
        "SELECT COUNT(*) FROM assets a\n"
        "                   WHERE a.volume_uuid = ?1\n"
        "                     AND (a.rel_path = ?2 OR " +
        below_folder_sql("a.rel_path", "?3", "?4") + ")");
    if (!st) return std::unexpected(st.error());
    st->bind(1, volume_uuid).bind(2, dir).bind(3, b.lo).bind(4, b.hi);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return st->get_i64(0);
}

// The result is sorted and free of duplicates, and is empty when neither argument is given.
// count_rows_outside depends on the sorted order.
std::vector<std::string> scope_volumes(const std::optional<std::string>& volume,
                                       const std::optional<std::vector<std::string>>& online) {
    std::vector<std::string> ids;
    if (volume)
        ids.push_back(*volume);
    else if (online)
        ids = *online;
    // std::string orders by unsigned bytes, as the database's BINARY comparison does.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    return ids;
}

namespace {

// Adds the rows `st` counts (bound from ?1 on, the cap at `cap_param`) to `n`, no further than `cap`.
Status add_capped_count(Statement& st, int cap_param, std::int64_t cap, std::int64_t& n) {
    // Binds the remaining allowance as the inner LIMIT. For example, with cap 100 and n 70 the
    // limit is 30, so n never goes past cap.
    st.bind(cap_param, cap - n);
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    auto c = st.get_i64(0);
    if (!c) return std::unexpected(c.error());
    n += *c;
    return {};
}

}  // namespace

Result<std::int64_t> count_volume_rows(Connection& conn, const std::vector<std::string>& volumes, std::int64_t cap) {
    std::int64_t n = 0;
    // An empty list or a cap of zero or less yields 0 without querying.
    if (volumes.empty() || cap <= 0) return n;
    auto st = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM assets WHERE volume_uuid = ?1 LIMIT ?2)");
    if (!st) return std::unexpected(st.error());
    for (const std::string& id : volumes) {
        if (n >= cap) break;
        // The reset clears the previous volume's binding, and the cap is bound again inside
        // add_capped_count.
        st->reset().bind(1, id);
        if (auto r = add_capped_count(*st, 2, cap, n); !r) return std::unexpected(r.error());
    }
    return n;
}

// Counts rows whose volume_uuid is not in the list by querying each gap between the sorted ids.
// For {a, c} the gaps are < a, then between a and c, then > c. The list must be sorted and unique,
// as scope_volumes returns it. An empty list counts all rows up to cap. The SQL differs from gap
// to gap, so each gap prepares its own statement.
Result<std::int64_t> count_rows_outside(Connection& conn, const std::vector<std::string>& volumes, std::int64_t cap) {
    std::int64_t n = 0;
    for (std::size_t i = 0; i <= volumes.size() && n < cap; ++i) {
        const bool above = i > 0, below = i < volumes.size();
        auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM (SELECT 1 FROM assets WHERE 1{}{} LIMIT ?3)",
                                           above ? " AND volume_uuid > ?1" : "", below ? " AND volume_uuid < ?2" : ""));
        if (!st) return std::unexpected(st.error());
        if (above) st->bind(1, volumes[i - 1]);
        if (below) st->bind(2, volumes[i]);
        if (auto r = add_capped_count(*st, 3, cap, n); !r) return std::unexpected(r.error());
    }
    return n;
}

// Lists 18 columns in the order that asset_from_row reads them by position. The alias is prepended
// as given, so "a." must include the dot.
std::string asset_columns(std::string_view alias) {
    static constexpr const char* kCols[] = {
        "volume_uuid", "rel_path",    "file_name", "ext",         "size_bytes",     "mtime_ms",
        "duration_sec", "sample_rate", "channels",  "bit_depth",   "codec",          "description",
        "description_zh", "category", "cat_id",    "has_bwf",     "abs_path",       "meta_keywords"};
    std::string out;
    for (std::size_t i = 0; i < std::size(kCols); ++i) {
        if (i) out += ", ";
        out += alias;
        out += kCols[i];
    }
    return out;
}

// Columns 2 to 17 are read by position, and the first failing read returns its error.
Result<AssetFile> asset_from_row(StableId id, const Statement& row) {
    AssetFile a;
    a.id = std::move(id);
#define QC_TRY(dst, expr)                                  \
    do {                                                   \
        auto qc_v = (expr);                                \
        if (!qc_v) return std::unexpected(qc_v.error());  \
        dst = std::move(*qc_v);                            \
    } while (0)
    QC_TRY(a.file_name, row.get_text(2));
    QC_TRY(a.ext, row.get_text(3));
    QC_TRY(a.size_bytes, row.get_i64(4));
    QC_TRY(a.mtime_ms, row.get_i64(5));
    QC_TRY(a.duration_sec, row.get_opt<double>(6));
    QC_TRY(a.sample_rate, row.get_opt<std::uint32_t>(7));
    QC_TRY(a.channels, row.get_opt<std::uint16_t>(8));
    QC_TRY(a.bit_depth, row.get_opt<std::uint16_t>(9));
    QC_TRY(a.codec, row.get_opt<std::string>(10));
    QC_TRY(a.description, row.get_opt<std::string>(11));
    QC_TRY(a.description_zh, row.get_opt<std::string>(12));
    QC_TRY(a.category, row.get_opt<std::string>(13));
    QC_TRY(a.cat_id, row.get_opt<std::string>(14));
    {
        // has_bwf must be an integer within the int32 range; any nonzero value is true.
        auto v = row.get_ranged(15, INT32_MIN, INT32_MAX);
        if (!v) return std::unexpected(v.error());
        a.has_bwf = *v != 0;
    }
    {
        auto v = row.get_opt<std::string>(16);
        if (!v) return std::unexpected(v.error());
        // A NULL abs_path becomes the empty string.
        a.abs_path = v->value_or("");
    }
    // Keywords only feed the classifier: a value that is not text reads as absent. The
    // search's select list stops before them, and reading past its end would leave a range
    // error on the connection.
    if (row.column_count() > 17)
        if (auto v = row.get_opt<std::string>(17)) a.meta_keywords = std::move(*v);
#undef QC_TRY
    return a;
}

Result<AssetFile> asset_from_row(const Statement& row) {
    auto vu = row.get_text(0);
    if (!vu) return std::unexpected(vu.error());
    auto rp = row.get_text(1);
    if (!rp) return std::unexpected(rp.error());
    return asset_from_row(StableId{std::move(*vu), std::move(*rp)}, row);
}

namespace {

// Full Unicode lower-casing in the root locale (no Turkish or Lithuanian rules); a text the
// case mapper rejects stays as it is.
std::string lower_full(std::string_view text) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    // If case mapping fails, the input is returned unchanged.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

// Works one UTF-8 code point at a time, using Unicode's White_Space property, so U+3000 is trimmed
// as well. end follows the position just after the last code point that is not whitespace. For
// example, "  a b  " gives "a b", and all-whitespace text gives an empty view.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t pos = begin;
        if (!u_isUWhiteSpace(static_cast<UChar32>(utf8::next(text, pos)))) break;
        begin = pos;
    }
    std::size_t end = begin;
    for (std::size_t pos = begin; pos < text.size();) {
        if (!u_isUWhiteSpace(static_cast<UChar32>(utf8::next(text, pos)))) end = pos;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

// Trims, lower-cases, then removes every '-', '_', ASCII space and '.'. For example, "
// Door_Slam-01.v2 " gives "doorslam01v2". Other inner whitespace stays.
std::string norm_match_text(std::string_view text) {
    std::string out = lower_full(trim_white_space(text));
    std::erase_if(out, [](char ch) { return ch == '-' || ch == '_' || ch == ' ' || ch == '.'; });
    return out;
}

// Removes the extension when the name ends with a dot followed by it, ignoring case. For example,
// "Boom.WAV" with ext "wav" gives "boom". An empty ext leaves the whole name.
std::string norm_asset_stem(const AssetFile& asset) {
    const std::string_view name = asset.file_name;
    const std::string ext = lower_full(asset.ext);
    std::string_view stem = name;
    if (!ext.empty()) {
        const std::string dotted = "." + ext;
        const std::size_t cut = dotted.size();
        // The cut is by the lower-cased extension's length; where lower-casing changed a
        // length the byte at the cut is no longer the dot, and the whole name stays.
        if (lower_full(name).ends_with(dotted) && name.size() >= cut && name[name.size() - cut] == '.')
            stem = name.substr(0, name.size() - cut);
    }
    return norm_match_text(stem);
}

// Any row that fails to map discards the rows already read and returns its error.
Result<std::vector<AssetFile>> read_assets(Statement& st) {
    std::vector<AssetFile> out;
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return out;
        auto a = asset_from_row(st);
        if (!a) return std::unexpected(a.error());
        out.push_back(std::move(*a));
    }
}

namespace {

// Inserts, or updates by (volume_uuid, rel_path). The lock columns are never written here, so a
// new row gets their default of 0 and an existing row keeps them.
constexpr std::string_view kUpsertAssetSql =
    "INSERT INTO assets (volume_uuid, rel_path, file_name, ext, size_bytes, mtime_ms, duration_sec, "
    "sample_rate, channels, bit_depth, codec, description, description_zh, category, cat_id, has_bwf, "
    "abs_path, meta_keywords) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18) "
    "ON CONFLICT(volume_uuid, rel_path) DO UPDATE SET file_name = excluded.file_name, ext = excluded.ext, "
    "size_bytes = excluded.size_bytes, mtime_ms = excluded.mtime_ms, duration_sec = excluded.duration_sec, "
    "sample_rate = excluded.sample_rate, channels = excluded.channels, bit_depth = excluded.bit_depth, "
    "codec = excluded.codec, description = excluded.description, "
    // A hand-written Chinese description and a hand-assigned CatID survive a rescan.
    "description_zh = CASE WHEN assets.desc_locked != 0 THEN assets.description_zh "
    "ELSE excluded.description_zh END, "
    "category = excluded.category, "
    "cat_id = CASE WHEN assets.ucs_locked != 0 THEN assets.cat_id ELSE excluded.cat_id END, "
    "has_bwf = excluded.has_bwf, abs_path = excluded.abs_path, meta_keywords = excluded.meta_keywords";

// Reads back the rowid and the two lockable texts that the full-text rows need after an update.
constexpr std::string_view kAssetRowidSql =
    "SELECT rowid, description_zh, cat_id FROM assets WHERE volume_uuid = ?1 AND rel_path = ?2";
constexpr std::string_view kDeleteFtsSql = "DELETE FROM assets_fts WHERE rowid = ?1";
constexpr std::string_view kDeleteFtsZhSql = "DELETE FROM assets_fts_zh WHERE rowid = ?1";
// The rowid is given explicitly, so each full-text row shares its asset's rowid.
constexpr std::string_view kInsertFtsSql =
    "INSERT INTO assets_fts(rowid, file_name, description, description_zh, category, cat_id)\n"
    "         VALUES (?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kInsertFtsZhSql =
    "INSERT INTO assets_fts_zh(rowid, zh_name, zh_desc, zh_cat) VALUES (?1,?2,?3,?4)";

}  // namespace

// If any prepare fails, the statements already taken go back to the cache through their
// destructors.
Result<FtsRowWriter> FtsRowWriter::open(Connection& conn) {
    auto del = conn.prepare_cached(kDeleteFtsSql);
    if (!del) return std::unexpected(del.error());
    auto ins = conn.prepare_cached(kInsertFtsSql);
    if (!ins) return std::unexpected(ins.error());
    auto del_zh = conn.prepare_cached(kDeleteFtsZhSql);
    if (!del_zh) return std::unexpected(del_zh.error());
    auto ins_zh = conn.prepare_cached(kInsertFtsZhSql);
    if (!ins_zh) return std::unexpected(ins_zh.error());
    return FtsRowWriter(std::move(*del), std::move(*ins), std::move(*del_zh), std::move(*ins_zh));
}

// The main table gets the texts as given. The zh table gets the name, the Chinese description and
// the category after passing through cjk::split_cjk_chars, with absent values turned into empty
// text first; the English description and cat_id do not go into it. delete_first removes any
// existing rows for the rowid, so the rowid never ends up with two rows.
Status FtsRowWriter::write(std::int64_t rowid, std::string_view file_name,
                           const std::optional<std::string>& description,
                           const std::optional<std::string>& description_zh,
                           const std::optional<std::string>& category, const std::optional<std::string>& cat_id,
                           bool delete_first) {
    if (delete_first)
        if (auto r = del_->bind(1, rowid).execute(); !r) return std::unexpected(r.error());
    ins_->bind(1, rowid).bind(2, file_name).bind(3, description).bind(4, description_zh).bind(5, category).bind(6, cat_id);
    if (auto r = ins_->execute(); !r) return std::unexpected(r.error());
    if (delete_first)
        if (auto r = del_zh_->bind(1, rowid).execute(); !r) return std::unexpected(r.error());
    ins_zh_->bind(1, rowid)
        .bind(2, cjk::split_cjk_chars(file_name))
        .bind(3, cjk::split_cjk_chars(description_zh.value_or("")))
        .bind(4, cjk::split_cjk_chars(category.value_or("")));
    if (auto r = ins_zh_->execute(); !r) return std::unexpected(r.error());
    return {};
}

// Opens a writer for a single row; its statements come from the connection's cache.
Status write_fts_rows(Connection& conn, std::int64_t rowid, std::string_view file_name,
                      const std::optional<std::string>& description,
                      const std::optional<std::string>& description_zh,
                      const std::optional<std::string>& category, const std::optional<std::string>& cat_id,
                      bool delete_first) {
    auto w = FtsRowWriter::open(conn);
    if (!w) return std::unexpected(w.error());
    return w->write(rowid, file_name, description, description_zh, category, cat_id, delete_first);
}

Result<AssetRowWriter> AssetRowWriter::open(Connection& conn) {
    auto up = conn.prepare_cached(kUpsertAssetSql);
    if (!up) return std::unexpected(up.error());
    auto rowid = conn.prepare_cached(kAssetRowidSql);
    if (!rowid) return std::unexpected(rowid.error());
    auto fts = FtsRowWriter::open(conn);
    if (!fts) return std::unexpected(fts.error());
    return AssetRowWriter(conn, std::move(*up), std::move(*rowid), std::move(*fts));
}

Status AssetRowWriter::write(const AssetFile& a) {
    // Comparing the last inserted rowid before and after the upsert tells an insert from an
    // update.
    const std::int64_t last_before = conn_->last_insert_rowid();
    upsert_->bind(1, a.id.volume_uuid)
        .bind(2, a.id.rel_path)
        .bind(3, a.file_name)
        .bind(4, a.ext)
        .bind(5, a.size_bytes)
        .bind(6, a.mtime_ms)
        .bind(7, a.duration_sec)
        .bind(8, a.sample_rate)
        .bind(9, a.channels)
        .bind(10, a.bit_depth)
        .bind(11, a.codec)
        .bind(12, a.description)
        .bind(13, a.description_zh)
        .bind(14, a.category)
        .bind(15, a.cat_id)
        .bind(16, a.has_bwf)
        .bind(17, a.abs_path)
        .bind(18, a.meta_keywords);
    if (auto r = upsert_->execute(); !r) return std::unexpected(r.error());

    // A new row moves the last inserted row id to its own and stores the record's texts as
    // given (no lock yet). An update leaves the last row id alone, and its stored texts may
    // differ from the record where a lock kept them, so they are read back.
    const std::int64_t last_after = conn_->last_insert_rowid();
    if (last_after != last_before) {
        // Full-text rows of a row id above every existing one cannot exist yet (not even
        // rows left behind by a deleted asset), so there is nothing to delete first.
        if (!fts_top_) {
            // Worked out once per writer: the highest rowid in either full-text table, or
            // INT64_MIN when both are empty and MAX yields NULL.
            auto st = conn_->prepare(
                "SELECT MAX(m) FROM (SELECT MAX(rowid) AS m FROM assets_fts UNION ALL SELECT MAX(rowid) FROM "
                "assets_fts_zh)");
            if (!st) return std::unexpected(st.error());
            if (auto row = st->step(); !row) return std::unexpected(row.error());
            auto top = st->get_opt<std::int64_t>(0);
            if (!top) return std::unexpected(top.error());
            fts_top_ = top->value_or(std::numeric_limits<std::int64_t>::min());
        }
        // For example, with a top of 100, a new asset with rowid 101 is fresh and skips the
        // delete, and the top rises to 101 without a new query. A reused lower rowid, such as 50
        // after deletions, gets its old rows deleted first.
        const bool fresh = last_after > *fts_top_;
        if (fresh) fts_top_ = last_after;
        return fts_.write(last_after, a.file_name, a.description, a.description_zh, a.category, a.cat_id, !fresh);
    }
    // Only description_zh and cat_id are read back, because those are the only columns a lock can
    // keep; the rest are taken from the record as the upsert wrote them.
    rowid_->reset().bind(1, a.id.volume_uuid).bind(2, a.id.rel_path);
    auto row = rowid_->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error::database("Query returned no rows"));
    auto id = rowid_->get_i64(0);
    if (!id) return std::unexpected(id.error());
    auto desc_zh = rowid_->get_opt<std::string>(1);
    if (!desc_zh) return std::unexpected(desc_zh.error());
    auto cat_id = rowid_->get_opt<std::string>(2);
    if (!cat_id) return std::unexpected(cat_id.error());
    // Resets the read so it is no longer active when the full-text writes run.
    rowid_->reset();
    return fts_.write(*id, a.file_name, a.description, *desc_zh, a.category, *cat_id, true);
}

// Opens a new writer on each call, so the full-text top is queried again every time.
Status upsert_asset_rows(Connection& conn, const AssetFile& a) {
    auto w = AssetRowWriter::open(conn);
    if (!w) return std::unexpected(w.error());
    return w->write(a);
}

namespace {

// The columns a full-text row is made from, as the rebuilds read them.
constexpr std::string_view kFtsSourceColumns = "rowid, file_name, description, description_zh, category, cat_id";

struct FtsSource {
    std::int64_t rowid = 0;
    std::string file_name;
    std::optional<std::string> description, description_zh, category, cat_id;
};

// Runs `st` (selecting kFtsSourceColumns) to the end, appending its rows to `out`.
Status read_fts_sources(Statement& st, std::vector<FtsSource>& out) {
    for (;;) {
        auto more = st.step();
        if (!more) return std::unexpected(more.error());
        if (!*more) return {};
        FtsSource r;
        auto id = st.get_i64(0);
        if (!id) return std::unexpected(id.error());
        r.rowid = *id;
        auto fn = st.get_text(1);
        if (!fn) return std::unexpected(fn.error());
        r.file_name = std::move(*fn);
        // Columns 2 to 5 are the optional texts; a NULL becomes an absent value.
        for (auto [col, dst] : {std::pair{2, &r.description}, std::pair{3, &r.description_zh},
                                std::pair{4, &r.category}, std::pair{5, &r.cat_id}}) {
            auto v = st.get_opt<std::string>(col);
            if (!v) return std::unexpected(v.error());
            *dst = std::move(*v);
        }
        out.push_back(std::move(r));
    }
}

// Stops at the first row that fails and returns its error; rows already written stay within the
// caller's transaction.
Status write_fts_sources(Connection& conn, const std::vector<FtsSource>& rows, bool delete_first) {
    auto writer = FtsRowWriter::open(conn);
    if (!writer) return std::unexpected(writer.error());
    for (const FtsSource& r : rows) {
        if (auto w = writer->write(r.rowid, r.file_name, r.description, r.description_zh, r.category, r.cat_id,
                                   delete_first);
            !w)
            return w;
    }
    return {};
}

}  // namespace

Result<std::int64_t> rebuild_fts_indexes(Connection& conn) {
    // These deletes run on their own before the transaction below begins.
    if (auto r = conn.execute_batch("DELETE FROM assets_fts"); !r) return std::unexpected(r.error());
    if (auto r = conn.execute_batch("DELETE FROM assets_fts_zh"); !r) return std::unexpected(r.error());
    auto tx = Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    // All source rows are read into memory before any insert, so the select has finished before
    // the writes start.
    std::vector<FtsSource> rows;
    {
        auto st = conn.prepare(fmt::format("SELECT {} FROM assets", kFtsSourceColumns));
        if (!st) return std::unexpected(st.error());
        if (auto r = read_fts_sources(*st, rows); !r) return std::unexpected(r.error());
    }
    // Both tables were just emptied, so no deletes are needed first.
    if (auto w = write_fts_sources(conn, rows, false); !w) return std::unexpected(w.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return static_cast<std::int64_t>(rows.size());
}

// Rows are processed in rowid order, in batches, each batch in its own immediate transaction.
// delete_first is true because the tables are not cleared beforehand. The scope parameters start
// at ?3, since ?1 is the lower rowid bound and ?2 is the batch limit. done can differ from total
// if rows change between the count and the batches.
Result<std::uint64_t> rebuild_fts_indexes_streaming(Connection& conn, const ProgressFn& progress,
                                                    const std::optional<std::string>& volume,
                                                    const std::optional<std::vector<std::string>>& online) {
    auto report = [&](std::uint64_t done, std::uint64_t total) {
        if (progress) progress(done, total);
    };
    std::uint64_t total = 0;
    {
        const ScopeClause sc = scope_clause(volume, online, 1);
        auto st = conn.prepare(fmt::format("SELECT COUNT(*) FROM assets WHERE 1=1 {}", sc.sql));
        if (!st) return std::unexpected(st.error());
        st->bind_all(1, sc.params);
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::unexpected(Error::database("Query returned no rows"));
        auto n = st->get_i64(0);
        if (!n) return std::unexpected(n.error());
        // A negative count is clamped to 0.
        total = *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
    }
    report(0, total);

    const ScopeClause sc = scope_clause(volume, online, 3);
    const std::string batch_sql = fmt::format(
        "SELECT {}\n"
        "                   FROM assets WHERE rowid >= ?1 {} ORDER BY rowid LIMIT ?2",
        kFtsSourceColumns, sc.sql);
    // Inclusive lower bound, so that even a row id of INT64_MIN is reached.
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    std::uint64_t done = 0;
    std::vector<FtsSource> rows;
    for (;;) {
        auto tx = Transaction::begin(conn);
        if (!tx) return std::unexpected(tx.error());
        rows.clear();
        {
            auto st = conn.prepare(batch_sql);
            if (!st) return std::unexpected(st.error());
            st->bind(1, from).bind(2, kRebuildBatchSize).bind_all(3, sc.params);
            if (auto r = read_fts_sources(*st, rows); !r) return std::unexpected(r.error());
        }
        // An empty batch writes nothing, so its transaction is rolled back and the loop ends.
        if (rows.empty()) {
            tx->rollback();
            break;
        }
        if (auto w = write_fts_sources(conn, rows, true); !w) return std::unexpected(w.error());
        if (auto c = tx->commit(); !c) return std::unexpected(c.error());
        done += rows.size();
        report(done, total);
        // A short batch means no rows are left.
        if (static_cast<std::int64_t>(rows.size()) < kRebuildBatchSize) break;
        // Stops here because rowid + 1 would overflow. Otherwise, for example, a batch ending at
        // rowid 1000 makes the next one start at 1001.
        if (rows.back().rowid == std::numeric_limits<std::int64_t>::max()) break;
        from = rows.back().rowid + 1;
    }
    return done;
}

// Rebuilds only when migrating from below version 3, because step 3 recreated the full-text tables
// empty, as step 1 does for a new database.
Status run_post_migration_backfill(Connection& conn, std::uint32_t version_before) {
    if (version_before >= 3) return {};
    auto n = rebuild_fts_indexes(conn);
    if (!n) return std::unexpected(n.error());
    return {};
}

}  // namespace quarn_core::sqlite

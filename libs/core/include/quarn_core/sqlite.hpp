// Thin RAII layer over the SQLite C API (connection, prepared statements with a small
// cache, transactions) plus the SQL helpers every catalogue statement shares.
// Written by hand because the C API is the only SQLite binding on Debian and the
// repository needs exact control over statement reuse and error texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "quarn_core/model.hpp"

namespace quarn_core::sqlite {

// Any failure reported by the library becomes Error::Database with its message.
Error map_sql_error(sqlite3* db, int rc);
Error map_sql_error(std::string message);

class Statement;

struct StatementDeleter {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// A prepared statement. Bind with 1-based indexes (?1, ?2, ...), step through rows and
// read columns with strict typing: reading a column as a type it does not hold is an error,
// as the catalogue's row mapping requires.
class Statement {
public:
    Statement() = default;
    Statement(sqlite3* db, StmtPtr stmt) : db_(db), stmt_(std::move(stmt)) {}
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;

    Statement& bind(int idx, std::nullptr_t);
    Statement& bind(int idx, std::int64_t v);
    Statement& bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Statement& bind(int idx, unsigned v) { return bind(idx, static_cast<std::int64_t>(v)); }
    Statement& bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
    Statement& bind(int idx, double v);
    Statement& bind(int idx, std::string_view v);
    Statement& bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
    Statement& bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
    template <typename T>
    Statement& bind(int idx, const std::optional<T>& v) {
        if (!v) return bind(idx, nullptr);
        return bind(idx, *v);
    }
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, int> &&
                 !std::is_same_v<T, unsigned> && !std::is_same_v<T, std::int64_t>)
    Statement& bind(int idx, T v) { return bind(idx, static_cast<std::int64_t>(v)); }
    // Binds every text to consecutive placeholders starting at `first`.
    Statement& bind_all(int first, const std::vector<std::string>& values);

    // Advances one row: true when a row is available, false when done.
    Result<bool> step();
    // Runs to completion; returns the number of rows changed.
    Result<int> execute();
    Statement& reset();

    // Column access of the current row.
    int column_count() const { return sqlite3_column_count(stmt_.get()); }
    int column_type(int col) const { return sqlite3_column_type(stmt_.get(), col); }
    bool is_null(int col) const { return column_type(col) == SQLITE_NULL; }
    Result<std::int64_t> get_i64(int col) const;
    Result<double> get_f64(int col) const;
    Result<std::string> get_text(int col) const;
    Result<bool> get_bool(int col) const;
    template <typename T>
    Result<std::optional<T>> get_opt(int col) const;
    // Integer in [lo, hi], as the field's width requires.
    Result<std::int64_t> get_ranged(int col, std::int64_t lo, std::int64_t hi) const;

    sqlite3_stmt* raw() const { return stmt_.get(); }
    explicit operator bool() const { return static_cast<bool>(stmt_); }

private:
    Error column_error(int col, const char* wanted) const;
    sqlite3* db_ = nullptr;
    StmtPtr stmt_;
};

template <typename T>
Result<std::optional<T>> Statement::get_opt(int col) const {
    if (is_null(col)) return std::optional<T>{};
    if constexpr (std::is_same_v<T, std::string>) {
        auto v = get_text(col);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{std::move(*v)};
    } else if constexpr (std::is_floating_point_v<T>) {
        auto v = get_f64(col);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{static_cast<T>(*v)};
    } else {
        static_assert(std::is_integral_v<T>);
        auto v = get_ranged(col, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                            std::numeric_limits<T>::max() > static_cast<std::uint64_t>(INT64_MAX)
                                ? INT64_MAX
                                : static_cast<std::int64_t>(std::numeric_limits<T>::max()));
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{static_cast<T>(*v)};
    }
}

class Connection;

// A statement checked out of the connection's cache; goes back (reset, bindings cleared)
// when this handle is destroyed, so an evicted statement is never used after its finalize.
class CachedStatement {
public:
    CachedStatement(Connection* owner, std::string sql, Statement stmt)
        : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
    CachedStatement(CachedStatement&&) noexcept = default;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement* operator->() { return &stmt_; }
    Statement& operator*() { return stmt_; }

private:
    Connection* owner_;
    std::string sql_;
    Statement stmt_;
};

// One database connection. Non-copyable; closes on destruction.
class Connection {
public:
    static constexpr std::size_t kDefaultCacheCapacity = 16;

    // Read-write, created when missing, URI names allowed, library mutex off (the owner
    // serialises all use), extended result codes; a lock held elsewhere is waited for up to
    // 5000 ms, and each wait is marked for the program's background writers (lock_waits).
    static Result<Connection> open(const std::filesystem::path& path,
                                   std::size_t cache_capacity = kDefaultCacheCapacity);

    Connection() = default;
    Connection(Connection&& o) noexcept;
    Connection& operator=(Connection&& o) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    Status execute_batch(std::string_view sql);
    Result<int> execute(std::string_view sql);  // one statement without parameters
    Result<Statement> prepare(std::string_view sql);
    Result<CachedStatement> prepare_cached(std::string_view sql);
    // Scalar helpers: first column of the first row.
    Result<std::int64_t> query_i64(std::string_view sql);
    std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
    int changes() const { return sqlite3_changes(db_); }
    bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
    void close();

private:
    friend class CachedStatement;
    void give_back(std::string sql, Statement stmt);

    sqlite3* db_ = nullptr;
    std::size_t cache_capacity_ = kDefaultCacheCapacity;
    // Most recently used at the front.
    std::list<std::pair<std::string, Statement>> cache_;
};

// "BEGIN IMMEDIATE" (begin) or "BEGIN DEFERRED" (read) ... "COMMIT"; rolls back when
// dropped without commit.
class Transaction {
public:
    // For a transaction that may write: the write lock is taken at the start, waiting for
    // another writer through the busy handler. A deferred transaction that reads first has to
    // upgrade its read lock instead, and while another connection writes SQLite refuses that
    // at once ("database is locked") without waiting.
    static Result<Transaction> begin(Connection& conn);
    // For reading only: one snapshot across several statements, no lock against writers.
    static Result<Transaction> read(Connection& conn);
    Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();
    Status commit();
    void rollback();

private:
    explicit Transaction(Connection* c) : conn_(c) {}
    static Result<Transaction> begin_as(Connection& conn, const char* sql);
    Connection* conn_;
};

// The program's background writers (the query index build) give way to its other
// connections: a connection opened by Connection::open that has to wait for a lock marks the
// moment here, and a background statement that sees a mark newer than its own start gives up
// its lock and begins again once the catalogue has gone quiet.
namespace lock_waits {
// Steady-clock nanoseconds of the latest mark; 0 before any.
std::int64_t last();
// The same clock now.
std::int64_t now();
}  // namespace lock_waits

// Backslash before every backslash, percent sign and underscore (LIKE ... ESCAPE '\').
std::string escape_like(std::string_view text);

// "?first" … "?last", one text per number, ascending; empty when first > last.
std::vector<std::string> numbered_placeholders(std::size_t first, std::size_t last);

struct ScopeClause {
    std::string sql;                  // empty, or begins with " AND "
    std::vector<std::string> params;  // bound from placeholder `first` on
};

// Volume scope fragment: a given volume wins, else the online list (empty → " AND 0"),
// else nothing. Placeholders are numbered from `first`.
ScopeClause scope_clause(const std::optional<std::string>& volume,
                         const std::optional<std::vector<std::string>>& online, int first,
                         std::string_view column = "volume_uuid");

// Folder filters. Linux file systems are case-sensitive, so "everything below folder D" is
// the byte range [D + "/", D + "0") ('0' follows '/'): exact, case-sensitive, free of LIKE
// wildcards and able to use the (volume_uuid, rel_path) key. Every folder filter of the
// catalogue goes through these two helpers.
struct FolderBounds {
    std::string lo;  // dir + "/"
    std::string hi;  // dir + "0"
};
FolderBounds folder_bounds(std::string_view dir);
// "(column >= lo AND column < hi)" with SQL expressions (placeholders or column arithmetic).
std::string below_folder_sql(std::string_view column, std::string_view lo_expr,
                             std::string_view hi_expr);

// Number of a volume's assets whose path is `dir` itself or lies below it.
Result<std::int64_t> count_assets_at_or_below(Connection& conn, std::string_view volume_uuid, std::string_view dir);

// The distinct volume ids of a scope as scope_clause takes it (the given volume, else the
// online list; none without either), in the database's byte order.
std::vector<std::string> scope_volumes(const std::optional<std::string>& volume,
                                       const std::optional<std::vector<std::string>>& online);

// Row counts through the key index that stop at `cap`: exact below it, `cap` otherwise, so
// that telling a small scope from a large one reads at most `cap` index entries however
// large the volumes are. `volumes` as scope_volumes gives them.
// The rows of the listed volumes.
Result<std::int64_t> count_volume_rows(Connection& conn, const std::vector<std::string>& volumes, std::int64_t cap);
// The rows of every volume not listed: the ranges of the index before, between and after them.
Result<std::int64_t> count_rows_outside(Connection& conn, const std::vector<std::string>& volumes, std::int64_t cap);

// The 18-column asset select list, optionally with a table alias ("a." ...).
std::string asset_columns(std::string_view alias = "");
// Maps columns 2..17 of the select list to AssetFile; `id` is already known to the caller.
// A select list that stops before meta_keywords gives no keywords.
Result<AssetFile> asset_from_row(StableId id, const Statement& row);
// Reads the key from columns 0 and 1 and maps the rest.
Result<AssetFile> asset_from_row(const Statement& row);
// Steps `st` (selecting the asset list) to the end; the first bad row fails the whole read.
Result<std::vector<AssetFile>> read_assets(Statement& st);

// Text normalised for comparing a query with a file-name stem: trimmed of Unicode white
// space, lower-cased with the full Unicode mapping, then every "-", "_", " " (U+0020 only)
// and "." removed.
std::string norm_match_text(std::string_view text);
// norm_match_text of the file name without its extension (matched case-insensitively).
std::string norm_asset_stem(const AssetFile& asset);

// Writes the two full-text rows of asset row ids. Its statements are checked out of the
// connection's cache once, for a whole batch of rows.
class FtsRowWriter {
public:
    static Result<FtsRowWriter> open(Connection& conn);
    // Adds the rows of `rowid`, first removing any it has when `delete_first`.
    Status write(std::int64_t rowid, std::string_view file_name, const std::optional<std::string>& description,
                 const std::optional<std::string>& description_zh, const std::optional<std::string>& category,
                 const std::optional<std::string>& cat_id, bool delete_first);

private:
    FtsRowWriter(CachedStatement del, CachedStatement ins, CachedStatement del_zh, CachedStatement ins_zh)
        : del_(std::move(del)), ins_(std::move(ins)), del_zh_(std::move(del_zh)), ins_zh_(std::move(ins_zh)) {}
    CachedStatement del_, ins_, del_zh_, ins_zh_;
};

// Writes asset rows and both of their full-text rows inside the caller's transaction, a
// whole batch with one set of statements.
class AssetRowWriter {
public:
    static Result<AssetRowWriter> open(Connection& conn);
    Status write(const AssetFile& asset);

private:
    AssetRowWriter(Connection& conn, CachedStatement upsert, CachedStatement rowid, FtsRowWriter fts)
        : conn_(&conn), upsert_(std::move(upsert)), rowid_(std::move(rowid)), fts_(std::move(fts)) {}
    Connection* conn_;
    CachedStatement upsert_, rowid_;
    FtsRowWriter fts_;
    // No full-text row has a higher row id than this; read when first needed.
    std::optional<std::int64_t> fts_top_;
};

// The key of the first asset row holding an absolute path (?1).
inline constexpr std::string_view kFindByAbsPathSql = "SELECT volume_uuid, rel_path FROM assets WHERE abs_path = ?1 LIMIT 1";

// Writes one asset row and both of its full-text rows inside the caller's transaction.
Status upsert_asset_rows(Connection& conn, const AssetFile& asset);
// Replaces the two full-text rows of one asset row id from its current column values.
Status write_fts_rows(Connection& conn, std::int64_t rowid, std::string_view file_name,
                      const std::optional<std::string>& description,
                      const std::optional<std::string>& description_zh,
                      const std::optional<std::string>& category,
                      const std::optional<std::string>& cat_id, bool delete_first);

// Empties both full-text tables and refills them from every asset row.
Result<std::int64_t> rebuild_fts_indexes(Connection& conn);
// Progress of a long catalogue walk: (rows done, rows in scope).
using ProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Rebuilds the full-text rows of the assets in a volume scope (as scope_clause takes it) in
// batches of kRebuildBatchSize rows, one transaction each, reporting (0, total) first and
// then after every batch. Each batch deletes and re-inserts its own rows, so a failure
// leaves every asset outside the failed batch with the rows it had. Returns the number of
// assets re-indexed. The callback runs between batches and must not use the connection.
inline constexpr std::int64_t kRebuildBatchSize = 5000;
Result<std::uint64_t> rebuild_fts_indexes_streaming(Connection& conn, const ProgressFn& progress,
                                                    const std::optional<std::string>& volume,
                                                    const std::optional<std::vector<std::string>>& online);

// After migrating from a version below 3, the full-text tables are refilled.
Status run_post_migration_backfill(Connection& conn, std::uint32_t version_before);

}  // namespace quarn_core::sqlite

#include "quarn_core/sqlite_repository.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "quarn_core/query_indexes.hpp"
#include "quarn_core/schema.hpp"
#include "quarn_core/sqlite.hpp"

namespace quarn_core {

namespace {
// A refill that failed after an upgrade would otherwise leave search empty for good: the
// version is already current, so later openings would never repeat it.
Status refill_fts_if_empty(sqlite::Connection& conn) {
    auto fts = conn.query_i64("SELECT EXISTS (SELECT 1 FROM assets_fts)");
    if (!fts) return std::unexpected(fts.error());
    if (*fts) return {};
    auto assets = conn.query_i64("SELECT EXISTS (SELECT 1 FROM assets)");
    if (!assets) return std::unexpected(assets.error());
    if (!*assets) return {};
    auto n = sqlite::rebuild_fts_indexes(conn);
    if (!n) return std::unexpected(n.error());
    return {};
}
}  // namespace

Result<std::shared_ptr<SqliteRepository>> SqliteRepository::open(const std::filesystem::path& path,
                                                                  const OpenLog& log) {
    auto conn = sqlite::Connection::open(path);
    if (!conn) return std::unexpected(conn.error());
    return from_connection(std::move(*conn), log);
}

Result<std::shared_ptr<SqliteRepository>> SqliteRepository::from_connection(sqlite::Connection conn,
                                                                            const OpenLog& log) {
    if (auto r = conn.execute_batch("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;"); !r)
        return std::unexpected(r.error());
    if (auto r = conn.execute_batch(kWriteTuningSql); !r) return std::unexpected(r.error());
    auto found = schema::schema_version(conn);
    if (!found) return std::unexpected(found.error());
    if (auto r = schema::migrate(conn); !r) return std::unexpected(r.error());
    // A new catalogue gets the query indexes with its tables, while they cost nothing. On one
    // of an earlier build they take seconds, so the program makes them after start, in the
    // background (query_indexes::Build); every operation answers the same without them.
    if (*found == 0) query_indexes::make_missing(conn, log);
    // A damaged full-text table must not keep the catalogue from opening: browsing needs
    // none of it, and search answers its own error.
    if (auto r = refill_fts_if_empty(conn); !r && log)
        log(fmt::format("full-text refill check at open failed, carrying on: {}", r.error().display()));
    return std::shared_ptr<SqliteRepository>(new SqliteRepository(std::move(conn)));
}

}  // namespace quarn_core

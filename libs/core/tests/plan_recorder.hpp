// Records the statements a catalogue's connection runs and answers their query plans, so a
// test can tell a statement that seeks through an index from one that walks a table.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarn_core/sqlite_repository.hpp"

namespace quarn_core::testing {

class PlanRecorder {
public:
    explicit PlanRecorder(SqliteRepository& repo) : repo_(repo) {
        repo_.with_connection(
            [this](sqlite::Connection& c) { return sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &on_trace, this); });
    }
    ~PlanRecorder() {
        repo_.with_connection([](sqlite::Connection& c) { return sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
    }
    PlanRecorder(const PlanRecorder&) = delete;
    PlanRecorder& operator=(const PlanRecorder&) = delete;

    // The EXPLAIN QUERY PLAN lines, one text per statement, of every statement run since the
    // last call whose SQL holds `marker`, in the order they ran. Temporary tables the
    // statements use must still exist.
    std::vector<std::string> take(std::string_view marker) {
        std::vector<std::string> ran = std::exchange(sql_, {});
        std::vector<std::string> plans;
        repo_.with_connection([&](sqlite::Connection& c) {
            for (const std::string& sql : ran) {
                if (sql.find(marker) == std::string::npos) continue;
                auto st = c.prepare("EXPLAIN QUERY PLAN " + sql);
                EXPECT_TRUE(st) << sql;
                if (!st) continue;
                std::string plan;
                while (st->step().value_or(false)) plan += st->get_text(3).value_or("?") + "\n";
                plans.push_back(std::move(plan));
            }
        });
        sql_.clear();
        return plans;
    }

private:
    static int on_trace(unsigned, void* self, void* stmt, void*) {
        const std::string_view sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
        if (!sql.starts_with("EXPLAIN")) static_cast<PlanRecorder*>(self)->sql_.emplace_back(sql);
        return 0;
    }

    SqliteRepository& repo_;
    std::vector<std::string> sql_;
};

}  // namespace quarn_core::testing

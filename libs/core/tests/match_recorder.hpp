// Records what a catalogue's connection hands to FTS5: for every statement with a MATCH that
// it runs, the texts bound to its MATCH operators (the full-text module's own statements
// hold none and are left out).
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn_core/sqlite_repository.hpp"

namespace quarn_core::testing {

class MatchRecorder {
public:
    explicit MatchRecorder(SqliteRepository& repo) : repo_(repo) {
        repo_.with_connection(
            [this](sqlite::Connection& c) { return sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, &on_trace, this); });
    }
    ~MatchRecorder() {
        repo_.with_connection([](sqlite::Connection& c) { return sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr); });
    }
    MatchRecorder(const MatchRecorder&) = delete;
    MatchRecorder& operator=(const MatchRecorder&) = delete;

    // Per statement run since the last call, in order: its MATCH texts.
    std::vector<std::vector<std::string>> take() { return std::exchange(statements_, {}); }

private:
    // The SQL string literals that follow "MATCH " in a statement with its parameters filled in.
    static std::vector<std::string> match_texts(std::string_view sql) {
        std::vector<std::string> out;
        constexpr std::string_view kMatch = "MATCH '";
        for (std::size_t at = sql.find(kMatch); at != std::string_view::npos; at = sql.find(kMatch, at)) {
            std::string text;
            std::size_t i = at + kMatch.size();
            for (; i < sql.size(); ++i) {
                if (sql[i] == '\'') {
                    if (i + 1 < sql.size() && sql[i + 1] == '\'') {
                        text.push_back('\'');
                        ++i;
                        continue;
                    }
                    break;
                }
                text.push_back(sql[i]);
            }
            out.push_back(std::move(text));
            at = i;
        }
        return out;
    }

    static int on_trace(unsigned, void* self, void* stmt, void*) {
        auto* st = static_cast<sqlite3_stmt*>(stmt);
        if (std::string_view(sqlite3_sql(st)).find(" MATCH ?") == std::string_view::npos) return 0;
        char* expanded = sqlite3_expanded_sql(st);
        static_cast<MatchRecorder*>(self)->statements_.push_back(match_texts(expanded ? expanded : ""));
        sqlite3_free(expanded);
        return 0;
    }

    SqliteRepository& repo_;
    std::vector<std::vector<std::string>> statements_;
};

}  // namespace quarn_core::testing

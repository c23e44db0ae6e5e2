// A catalogue in a temporary HOME driven through the marks commands, with the test's own
// clock and helpers that read answers and stored rows as text.
#pragma once

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvane_test {

class MarksCommands : public TempHome {
protected:
    void SetUp() override {
        TempHome::SetUp();
        h_.emplace(data_dir());
        h_->repo()->set_clock([this] { return now_; });
    }
    void TearDown() override {
        h_.reset();
        TempHome::TearDown();
    }

    // The compact answer, or "ERR " and the error text.
    std::string text(const std::string& name, const std::string& payload = "{}") {
        auto a = h_->call_json(name, payload);
        return a ? corvane_desktop::to_wire(*a) : "ERR " + a.error();
    }
    std::string folders() { return text("list_workspace_folders"); }
    std::int64_t create(const std::string& name, std::optional<std::int64_t> parent = std::nullopt) {
        Json args{{"name", name}};
        if (parent) args["parentId"] = *parent;
        auto a = h_->call("create_workspace_folder", args);
        EXPECT_TRUE(a.has_value()) << (a ? "" : a.error());
        return a ? (*a)["id"].get<std::int64_t>() : -1;
    }
    void add(std::int64_t folder, const Json& items, std::int64_t at) {
        now_ = at;
        EXPECT_EQ(text("add_workspace_items", Json{{"folderId", folder}, {"items", items}}.dump()), "null");
    }
    std::string keys(std::int64_t folder) {
        return text("list_workspace_item_keys", "{\"folderId\":" + std::to_string(folder) + "}");
    }
    // The file names of a folder's listed items.
    std::string listed(std::int64_t folder, int limit = 100, int offset = 0) {
        auto a = h_->call("list_workspace_items", Json{{"folderId", folder}, {"limit", limit}, {"offset", offset}});
        if (!a) return "ERR " + a.error();
        std::string out;
        for (const auto& asset : *a) out += (out.empty() ? "" : " ") + asset["fileName"].get<std::string>();
        return out;
    }
    // "name:sortOrder" of a folder's children, in listing order.
    std::string children(std::optional<std::int64_t> parent) {
        auto a = h_->call("list_workspace_folders");
        std::string out;
        for (const auto& f : *a) {
            const bool match = parent ? f["parentId"] == *parent : f["parentId"].is_null();
            if (match)
                out += (out.empty() ? "" : " ") + f["name"].get<std::string>() + ":" +
                       std::to_string(f["sortOrder"].get<std::int64_t>());
        }
        return out;
    }
    void exec(const std::string& sql) {
        auto r = h_->repo()->with_connection([&](quarn_core::sqlite::Connection& c) { return c.execute_batch(sql); });
        ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
    }
    // The rows of a query, columns joined by '|' (NULL shown as "-"), rows by '\n'; on
    // another catalogue when one is given.
    std::string rows(const std::string& sql, quarn_core::SqliteRepository* repo = nullptr) {
        return (repo ? *repo : *h_->repo()).with_connection([&](quarn_core::sqlite::Connection& c) {
            auto st = c.prepare(sql);
            if (!st) return "ERR " + st.error().display();
            std::string out;
            while (true) {
                auto more = st->step();
                if (!more) return "ERR " + more.error().display();
                if (!*more) break;
                if (!out.empty()) out += "\n";
                for (int i = 0; i < sqlite3_column_count(st->raw()); ++i) {
                    const unsigned char* v = sqlite3_column_text(st->raw(), i);
                    out += (i ? "|" : "") + (v ? std::string(reinterpret_cast<const char*>(v)) : std::string("-"));
                }
            }
            return out;
        });
    }
    std::string row(const std::string& sql) {
        auto all = rows(sql);
        return all.empty() ? "<no row>" : all.substr(0, all.find('\n'));
    }
    std::int64_t count(const std::string& sql) { return std::stoll(row(sql)); }
    void assets(const std::vector<std::string>& rels) {
        std::vector<quarn_core::AssetFile> batch;
        for (const auto& rel : rels) {
            quarn_core::AssetFile a;
            a.id = {"V", rel};
            a.file_name = rel;
            a.ext = "wav";
            a.abs_path = "/v/" + rel;
            batch.push_back(a);
        }
        ASSERT_TRUE(h_->repo()->upsert_assets(batch));
    }

    std::optional<Harness> h_;
    std::int64_t now_ = 1700000000000;
};

constexpr std::int64_t HISTORY = 1;  // seeded by the schema
constexpr std::int64_t MARKS = 2;    // seeded by the first listing of a new database

}  // namespace corvane_test

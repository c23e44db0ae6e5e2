/*
 * Resolves catalogue values against the UCS index and derives id lists and a category tree from
 * it, all reading the one shared index(). resolve_stored tries an exact CatID first, then a
 * main-category key, then a normalized main name. assignment_value turns a requested key into the
 * CatID to store. cat_ids_under lists the ids a filter on a key should match, and
 * all_official_cat_ids and taxonomy enumerate the whole index.
 */
#include "quarn_core/ucs_stored.hpp"

#include <algorithm>
#include <map>

#include "quarn_core/ucs.hpp"
#include "map_lookup.hpp"
#include "white_space.hpp"

namespace quarn_core::ucs {

namespace {

// The general line of a Category stands for the Category itself.
bool is_general(const SubRow& row) {
    // A row is general when its Chinese subcategory is the general marker or when its CatID equals
    // its Category ignoring ASCII case, as with a CatID "AMB" under Category "Amb".
    return row.subcategory_cn == "通用" || upper(row.cat_id) == upper(row.category);
}

// cn stays empty when main_cn knows no Chinese name for the key; the CatID and the subcategory
// name are always none.
StoredCat main_only(std::string main) {
    std::optional<std::string> cn;
    if (auto c = main_cn(main)) cn = std::string(*c);
    return {std::move(main), std::move(cn), std::nullopt, std::nullopt};
}

void sort_unique(std::vector<std::string>& v) {
    std::ranges::sort(v);
    // std::unique removes only adjacent repeats, which is why the vector is sorted first.
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

std::optional<StoredCat> resolve_stored(std::string_view value) {
    const UcsIndex& ix = index();
    const std::string_view t = white_space::trim(value);
    if (t.empty()) return std::nullopt;
    const std::string u = upper(t);
    // The CatID lookup comes first and ignores case, so a value that is both a CatID and a main
    // key resolves as the CatID.
    if (const SubRow* row = find_ptr(ix.row_by_cat_id, u)) {
        std::string main = main_key(row->category);
        if (is_general(*row)) return main_only(std::move(main));
        return StoredCat{std::move(main), std::string(row->category_cn), std::string(row->cat_id),
                         std::string(row->subcategory_cn)};
    }
    if (const MainRow* row = find_ptr(ix.main_by_key, u)) return main_only(main_key(row->name));
    // norm keeps only ASCII letters and digits, uppercased, so "Foot Steps" and "foot-steps" reach
    // the same row.
    if (const MainRow* row = find_ptr(ix.main_by_norm, norm(t))) return main_only(main_key(row->name));
    return std::nullopt;
}

std::optional<std::string> assignment_value(std::string_view key) {
    // Only a result carrying a CatID is returned here; a main-only result falls through to the
    // name lookup.
    if (auto cat = resolve_stored(key); cat && cat->cat_id) return cat->cat_id;
    // A main category is looked up by the key as sent, as a name: a short key that differs
    // from its name (COMMS, UI, DIRT) or a general CatID that is no name (BEEP) names none.
    if (auto id = main_stored_id(key)) return std::string(*id);
    return std::nullopt;
}

std::vector<std::string> cat_ids_under(std::string_view key) {
    const UcsIndex& ix = index();
    const std::string n = norm(key);
    std::vector<std::string> out;
    // All three sources are matched by the normal form of key: the main key, the category's own
    // spelling, and every CatID listed under the category.
    if (const MainRow* row = find_ptr(ix.main_by_norm, n)) out.emplace_back(row->key);
    if (const std::string_view* category = find_ptr(ix.category_by_norm, n)) out.emplace_back(*category);
    if (const auto* rows = find_ptr(ix.rows_by_category, n))
        for (const SubRow& r : *rows) out.emplace_back(r.cat_id);
    sort_unique(out);
    return out;
}

std::vector<std::string> all_official_cat_ids() {
    const UcsIndex& ix = index();
    std::vector<std::string> out;
    out.reserve(1024);
    for (const auto& [k, row] : ix.main_by_key) out.push_back(upper(row.key));
    // Both main maps are read because build_index fills them differently: main_by_key keeps the
    // first row per key, while main_by_norm lets later rows replace earlier ones. Each may
    // therefore hold a key the other lacks.
    for (const auto& [k, row] : ix.main_by_norm) out.push_back(upper(row.key));
    for (const auto& [k, row] : ix.row_by_cat_id) out.push_back(upper(row.cat_id));
    sort_unique(out);
    return out;
}

std::vector<UcsTaxoMain> taxonomy() {
    const UcsIndex& ix = index();
    // Walked in the byte order of the normal forms, so that which row makes an entry never
    // depends on the map.
    std::map<std::string_view, const MainRow*> rows;
    // std::map orders the string_view keys by bytes.
    for (const auto& [n, row] : ix.main_by_norm) rows.emplace(n, &row);

    std::map<std::string, UcsTaxoMain> by_key;
    for (const auto& [n, row] : rows) {
        std::string key = main_key(row->name);
        // Several normal forms can lead to the same main key; the first one in byte order sets the
        // entry's id and its fallback Chinese name.
        if (by_key.contains(key)) continue;
        // main_cn takes precedence; the row's own cn is used only when main_cn has none.
        std::string cn(main_cn(key).value_or(row->cn));
        by_key.emplace(key, UcsTaxoMain{key, std::string(row->key), std::move(cn), {}});
    }

    std::vector<UcsTaxoMain> tree;
    tree.reserve(by_key.size());
    for (auto& [key, entry] : by_key) {
        if (const auto* subs = find_ptr(ix.rows_by_category, norm(key))) {
            for (const SubRow& r : *subs)
                if (!is_general(r)) entry.subs.push_back({std::string(r.cat_id), std::string(r.subcategory_cn)});
            // The stable sort keeps index order among equal Chinese names, and the unique that
            // follows drops repeated ids only where they sit next to each other.
            std::ranges::stable_sort(entry.subs, {}, &UcsTaxoSub::cn);
            entry.subs.erase(std::unique(entry.subs.begin(), entry.subs.end(),
                                         [](const UcsTaxoSub& a, const UcsTaxoSub& b) { return a.id == b.id; }),
                             entry.subs.end());
        }
        tree.push_back(std::move(entry));
    }
    // Mains are ordered by the bytes of their Chinese names, and equal names keep key order from
    // by_key.
    std::ranges::stable_sort(tree, {}, &UcsTaxoMain::cn);
    return tree;
}

void to_json(nlohmann::ordered_json& j, const UcsTaxoSub& s) {
    j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["cn"] = s.cn;
}

void to_json(nlohmann::ordered_json& j, const UcsTaxoMain& m) {
    j = nlohmann::ordered_json::object();
    j["key"] = m.key;
    j["id"] = m.id;
    j["cn"] = m.cn;
    j["subs"] = m.subs;
}

}  // namespace quarn_core::ucs

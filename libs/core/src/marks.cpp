/*
 * Serializes a marks export document to JSON text and reads it back under strict checks.
 * write_document builds an ordered object with the keys version, folders, items and root_items.
 * Each folder and item goes through its own helper, which leaves out unset optional fields, and
 * the result is dumped compactly. read_document parses the text into a strict_json document and
 * reads the root as a record of those four fields. It reads the three arrays element by element
 * with read_folder, read_item and read_root_item. Every field reader fills its output through
 * store, so the first fault stops the read and becomes the returned error.
 */
#include "quarn_core/marks.hpp"

#include <fmt/format.h>

namespace quarn_core {

using OJson = nlohmann::ordered_json;

// Replaces whatever j held with a fresh object holding the three counters under fixed keys.
void to_json(OJson& j, const WsImportReport& r) {
    j = OJson::object();
    j["folders_created"] = r.folders_created;
    j["folders_reused"] = r.folders_reused;
    j["items_added"] = r.items_added;
}

namespace marks {

namespace {

namespace sj = strict_json;

// An empty optional leaves the key out entirely rather than writing null.
template <typename T>
void put_if(OJson& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}

OJson folder_json(const WsExportFolder& f) {
    OJson j = OJson::object();
    j["name"] = f.name;
    // A missing parent is written as an explicit null, unlike the optional fields, which are
    // omitted.
    j["parent"] = f.parent ? OJson(*f.parent) : OJson(nullptr);
    j["sort_order"] = f.sort_order;
    put_if(j, "special_parent", f.special_parent);
    return j;
}

// The three location fields always appear. The five optional ones appear only when set, in this
// order, since the object keeps insertion order.
OJson item_json(const WsExportItem& it) {
    OJson j = OJson::object();
    j["folder"] = it.folder;
    j["volume_uuid"] = it.volume_uuid;
    j["rel_path"] = it.rel_path;
    put_if(j, "name", it.name);
    put_if(j, "desc", it.desc);
    put_if(j, "desc_zh", it.desc_zh);
    put_if(j, "ucs", it.ucs);
    put_if(j, "dur", it.dur);
    return j;
}

// Stores a read value into `out`, or passes the fault on.
template <typename T, typename Out>
sj::Done store(sj::Read<T> r, Out& out) {
    // On a fault, out is left untouched and the error is moved on unchanged.
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
    return {};
}

sj::Read<WsExportFolder> read_folder(const sj::Document& doc, const sj::Value& v) {
    WsExportFolder f;
    // Each entry pairs a key and a flag with a reader that stores into f. The flag is true for
    // name and sort_order and false for parent and special_parent, which are stored into optional
    // members.
    auto r = sj::record(doc, v, "struct WsExportFolder",
                        {
                            {"name", true, [&](const sj::Value& x) { return store(sj::text(doc, x), f.name); }},
                            {"parent", false, [&](const sj::Value& x) { return store(sj::usize(doc, x), f.parent); }},
                            {"sort_order", true,
                             [&](const sj::Value& x) { return store(sj::i64(doc, x), f.sort_order); }},
                            {"special_parent", false,
                             [&](const sj::Value& x) -> sj::Done {
                                 auto kind = sj::i64(doc, x);
                                 // A read fault is not handled here; it passes through store
                                 // below. Only a number that was read and is neither folder kind
                                 // is refused, naming "1 or 2" as the expected value.
                                 if (kind && *kind != kHistoryFolder && *kind != kMarksFolder)
                                     return std::unexpected(sj::invalid_value(doc, x, "1 or 2"));
                                 return store(std::move(kind), f.special_parent);
                             }},
                        },
                        /*array_min=*/3);
    // On any field fault the partly filled folder is dropped and only the error is returned.
    if (!r) return std::unexpected(std::move(r.error()));
    return f;
}

sj::Read<WsExportItem> read_item(const sj::Document& doc, const sj::Value& v) {
    WsExportItem it;
    // Builds a reader bound to one optional text member. The inner lambda captures doc and the
    // member by reference, so it is only valid while this function is running.
    auto text_into = [&](std::optional<std::string>& out) {
        return [&doc, &out](const sj::Value& x) { return store(sj::text(doc, x), out); };
    };
    auto r = sj::record(doc, v, "struct WsExportItem",
                        {
                            {"folder", true, [&](const sj::Value& x) { return store(sj::usize(doc, x), it.folder); }},
                            {"volume_uuid", true,
                             [&](const sj::Value& x) { return store(sj::text(doc, x), it.volume_uuid); }},
                            {"rel_path", true, [&](const sj::Value& x) { return store(sj::text(doc, x), it.rel_path); }},
                            {"name", false, text_into(it.name)},
                            {"desc", false, text_into(it.desc)},
                            {"desc_zh", false, text_into(it.desc_zh)},
                            {"ucs", false, text_into(it.ucs)},
                            {"dur", false, [&](const sj::Value& x) { return store(sj::f64(doc, x), it.dur); }},
                        });
    if (!r) return std::unexpected(std::move(r.error()));
    return it;
}

// Read as a text pair, the same two-element [volume_uuid, rel_path] array that write_document
// emits for each root item.
sj::Read<StableId> read_root_item(const sj::Document& doc, const sj::Value& v) {
    auto pair = sj::text_pair(doc, v);
    if (!pair) return std::unexpected(std::move(pair.error()));
    return StableId{std::move(pair->first), std::move(pair->second)};
}

}  // namespace

// For example, a folder with no parent and no special_parent is written as
// {"name":…,"parent":null,"sort_order":…}.
std::expected<std::string, std::string> write_document(const WsExportDto& doc) {
    OJson j = OJson::object();
    j["version"] = doc.version;
    // Each array is created in place and filled through a reference, so the keys come out as
    // version, folders, items, root_items.
    OJson& folders = j["folders"] = OJson::array();
    for (const auto& f : doc.folders) folders.push_back(folder_json(f));
    OJson& items = j["items"] = OJson::array();
    for (const auto& it : doc.items) items.push_back(item_json(it));
    OJson& roots = j["root_items"] = OJson::array();
    for (const auto& id : doc.root_items) roots.push_back(OJson::array({id.volume_uuid, id.rel_path}));
    try {
        // Indent -1 gives one-line output, and ensure_ascii false keeps UTF-8 unescaped. The
        // strict handler makes dump throw on invalid UTF-8 in any string, and that exception
        // becomes the error text below.
        return j.dump(-1, ' ', /*ensure_ascii=*/false, OJson::error_handler_t::strict);
    } catch (const OJson::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

sj::Read<WsExportDto> read_document(std::string_view text) {
    // A parse fault returns before any field is read.
    auto doc = sj::Document::parse(text);
    if (!doc) return std::unexpected(std::move(doc.error()));
    // The lambdas below capture d by reference; it stays valid because doc outlives the record
    // call.
    const sj::Document& d = *doc;
    WsExportDto out;
    auto r = sj::record(
        d, d.root(), "struct WsExportDto",
        {
            {"version", true, [&](const sj::Value& x) { return store(sj::u32(d, x), out.version); }},
            {"folders", true,
             [&](const sj::Value& x) {
                 // The first element that fails to read fails the whole array and the record with
                 // it.
                 return store(sj::sequence<WsExportFolder>(d, x, [&](const sj::Value& e) { return read_folder(d, e); }),
                              out.folders);
             }},
            {"items", true,
             [&](const sj::Value& x) {
                 return store(sj::sequence<WsExportItem>(d, x, [&](const sj::Value& e) { return read_item(d, e); }),
                              out.items);
             }},
            {"root_items", true,
             [&](const sj::Value& x) {
                 return store(sj::sequence<StableId>(d, x, [&](const sj::Value& e) { return read_root_item(d, e); }),
                              out.root_items);
             }},
        });
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

}  // namespace marks

}  // namespace quarn_core

/*
 * Implements the marks commands: folder and item calls go straight to the repository, converting
 * its folders to WsFolderDto and key pairs to StableIds, while export and import move the whole
 * workspace through a backup file. Export refuses a path that is one of the data folder's files,
 * writes the document as JSON, seals it with the key from prefs and writes the target through
 * atomic_file. Import reads the file, fetches the key only when the data starts with the sealed
 * signature, opens and parses it, then hands it to the repository. Failures reach the front end as
 * text built from the marks_texts messages.
 */
#include "commands_marks.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvane_desktop/app_state.hpp"
#include "corvane_desktop/atomic_file.hpp"
#include "corvane_desktop/prefs.hpp"
#include "corvane_desktop/wsfile.hpp"
#include "quarn_core/marks_texts.hpp"

namespace corvane_desktop::commands {

namespace fs = std::filesystem;
namespace texts = quarn_core::marks;

namespace {

// The data folder's own files, which a backup must never replace.
constexpr std::array<std::string_view, 5> DATA_FILES{"quarn.db", "quarn.db-wal", "quarn.db-shm", "quarn.peaks",
                                                      "prefs.json"};

// The name of the data file that `target` stands for (by path, links resolved, or as the
// same file), if any.
std::optional<std::string_view> data_file_at(const fs::path& target) {
    const fs::path dir = app_data_dir();
    std::error_code ec;
    // If the target cannot be resolved, ec is set and the canonical comparison is skipped, so only
    // equivalent() can match.
    const fs::path wanted = fs::weakly_canonical(target, ec);
    for (std::string_view name : DATA_FILES) {
        const fs::path own = dir / name;
        std::error_code own_ec, same_ec;
        // The canonical test catches a target that does not exist yet but names a data file, which
        // equivalent() cannot; the equivalent test catches another path or hard link to the same
        // existing file.
        if (!ec && fs::weakly_canonical(own, own_ec) == wanted && !own_ec) return name;
        if (fs::equivalent(target, own, same_ec) && !same_ec) return name;
    }
    return std::nullopt;
}

// A backup may go to any folder the user picks, where a file named like a left copy may be
// the user's own; only in the data folder are such copies the program's to remove.
atomic_file::Folder backup_folder(const fs::path& target) {
    const fs::path parent = target.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, taken as the current folder, and an error while
    // comparing falls back to a user folder.
    const bool own = fs::equivalent(parent.empty() ? fs::path(".") : parent, app_data_dir(), ec) && !ec;
    return own ? atomic_file::Folder::own : atomic_file::Folder::user;
}

// `text` is a runtime format string with one placeholder, which `cause` fills.
std::string message(std::string_view text, std::string_view cause) { return fmt::format(fmt::runtime(text), cause); }

}  // namespace

WsFolderDto WsFolderDto::from(const quarn_core::WsFolder& f) {
    return WsFolderDto{f.id, f.name, f.parent_id, f.sort_order, f.is_special, f.item_count};
}

void to_json(Json& j, const WsFolderDto& f) {
    j = Json::object();
    j["id"] = f.id;
    j["name"] = f.name;
    // A top-level folder sends an explicit null instead of leaving parentId out.
    j["parentId"] = f.parent_id ? Json(*f.parent_id) : Json(nullptr);
    j["sortOrder"] = f.sort_order;
    j["isSpecial"] = f.is_special;
    j["itemCount"] = f.item_count;
}

std::expected<std::vector<WsFolderDto>, quarn_core::Error> list_workspace_folders(const CommandContext& ctx) {
    auto folders = ctx.state.repo->list_workspace_folders();
    // The repository's error is moved through unchanged.
    if (!folders) return std::unexpected(std::move(folders.error()));
    std::vector<WsFolderDto> out;
    out.reserve(folders->size());
    for (const auto& f : *folders) out.push_back(WsFolderDto::from(f));
    return out;
}

std::expected<WsFolderDto, quarn_core::Error> create_workspace_folder(const CommandContext& ctx, std::string name,
                                                                      std::optional<std::int64_t> parent_id) {
    auto folder = ctx.state.repo->create_workspace_folder(name, parent_id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return WsFolderDto::from(*folder);
}

MarksStatus rename_workspace_folder(const CommandContext& ctx, std::int64_t id, std::string name) {
    return ctx.state.repo->rename_workspace_folder(id, name);
}

MarksStatus delete_workspace_folder(const CommandContext& ctx, std::int64_t id) {
    return ctx.state.repo->delete_workspace_folder(id);
}

MarksStatus move_workspace_folder(const CommandContext& ctx, std::int64_t id, std::optional<std::int64_t> new_parent_id,
                                  std::optional<std::int64_t> target_folder_id) {
    return ctx.state.repo->move_workspace_folder(id, new_parent_id, target_folder_id);
}

MarksStatus clear_workspace_folder(const CommandContext& ctx, std::int64_t id) {
    return ctx.state.repo->clear_workspace_folder(id);
}

std::expected<std::vector<AssetDto>, quarn_core::Error> list_workspace_items(const CommandContext& ctx,
                                                                             std::int64_t folder_id,
                                                                             std::uint32_t limit,
                                                                             std::uint32_t offset) {
    return asset_dtos(ctx.state.repo->list_workspace_items(folder_id, limit, offset));
}

MarksStatus add_workspace_items(const CommandContext& ctx, std::int64_t folder_id, std::vector<KeyPair> items) {
    std::vector<quarn_core::StableId> keys;
    keys.reserve(items.size());
    // Keys are moved over in order, and duplicates are passed on as given.
    for (auto& [volume_uuid, rel_path] : items) keys.push_back({std::move(volume_uuid), std::move(rel_path)});
    return ctx.state.repo->add_workspace_items(folder_id, keys);
}

MarksStatus remove_workspace_item(const CommandContext& ctx, std::int64_t folder_id, std::string volume_uuid,
                                  std::string rel_path) {
    return ctx.state.repo->remove_workspace_item(folder_id, volume_uuid, rel_path);
}

std::expected<std::vector<KeyPair>, quarn_core::Error> list_workspace_item_keys(const CommandContext& ctx,
                                                                                std::int64_t folder_id) {
    auto keys = ctx.state.repo->list_workspace_item_keys(folder_id);
    if (!keys) return std::unexpected(std::move(keys.error()));
    std::vector<KeyPair> out;
    out.reserve(keys->size());
    for (auto& k : *keys) out.emplace_back(std::move(k.volume_uuid), std::move(k.rel_path));
    return out;
}

MarksStatus clear_audition_history(const CommandContext& ctx) { return ctx.state.repo->clear_audition_history(); }

std::expected<std::uint32_t, std::string> export_workspace_to(const CommandContext& ctx, std::string path) {
    // Checked before anything is read or written, so a refused path touches nothing; the
    // TARGET_IS_DATA_FILE text, filled with the file's name, becomes the cause inside
    // WRITE_FAILED.
    if (auto own = data_file_at(path))
        return std::unexpected(message(texts::WRITE_FAILED, fmt::format(fmt::runtime(texts::TARGET_IS_DATA_FILE), *own)));
    auto doc = ctx.state.repo->export_workspace();
    if (!doc) return std::unexpected(doc.error().display());
    auto json = quarn_core::marks::write_document(*doc);
    if (!json) return std::unexpected(std::move(json.error()));
    // A missing or bad key setting stops the export before the target is touched.
    auto key = prefs::marks_backup_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto sealed = wsfile::seal(*json, *key);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Through a temporary file: a failed write leaves an older backup at the path intact.
    if (auto written = atomic_file::write(path, backup_folder(path), *sealed); !written)
        return std::unexpected(message(texts::WRITE_FAILED, written.error()));
    // For example, 12 marks inside folders and 3 at the root answer 15.
    return static_cast<std::uint32_t>(doc->items.size() + doc->root_items.size());
}

std::expected<quarn_core::WsImportReport, std::string> import_workspace_from(const CommandContext& ctx,
                                                                             std::string path) {
    auto data = atomic_file::read(path);
    if (!data) return std::unexpected(message(texts::READ_FAILED, data.error()));
    // Only a sealed file needs the key; a plain document opens whatever prefs.json holds.
    wsfile::KeySetting key;
    if (data->starts_with(wsfile::SIGNATURE)) {
        auto setting = prefs::marks_backup_key();
        if (!setting) return std::unexpected(std::move(setting.error()));
        key = std::move(*setting);
    }
    // An error from opening the file is passed back as it comes, with no READ_FAILED wrapping.
    auto json = wsfile::open(*data, key);
    if (!json) return std::unexpected(std::move(json.error()));
    auto doc = quarn_core::marks::read_document(*json);
    // A parse failure is reported as not a backup, with the parser's text as the cause.
    if (!doc) return std::unexpected(message(texts::NOT_A_BACKUP, doc.error()));
    // The repository sees the document only once it has parsed in full, so a malformed file
    // changes nothing.
    auto report = ctx.state.repo->import_workspace(*doc);
    if (!report) return std::unexpected(report.error().display());
    return *report;
}

}  // namespace corvane_desktop::commands

// Every command of the program, one entry each, grouped by the subsystem that owns the
// function. An entry still marked `pending` describes a command whose subsystem is not
// built yet; its owner replaces `pending` with the function (declared in that subsystem's
// commands_<area>.hpp) and adds nothing else here.
#include "corvane_desktop/dispatch.hpp"

#include "commands_app.hpp"
#include "commands_browse.hpp"
#include "commands_desc.hpp"
#include "commands_maintenance.hpp"
#include "commands_edit.hpp"
#include "commands_folder_render.hpp"
#include "commands_handoff.hpp"
#include "commands_marks.hpp"
#include "commands_peaks.hpp"
#include "commands_package.hpp"
#include "commands_playback.hpp"
#include "commands_pt.hpp"
#include "commands_reaper.hpp"
#include "commands_search.hpp"
#include "commands_translate.hpp"
#include "commands_ucs.hpp"
#include "commands_volume_edits.hpp"
#include "commands_volumes.hpp"

namespace corvane_desktop {

namespace {

using Str = std::string;
using Strs = std::vector<std::string>;
using Pairs = std::vector<KeyPair>;
using Triples = std::vector<KeyTriple>;
using u8 = std::uint8_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i64 = std::int64_t;
using f32 = float;
using f64 = double;
using Sort = quarn_core::SearchSort;
using Edit = EditSpecDto;

// Builds the whole command table in a single initializer. Each entry is made by sync_cmd or
// async_cmd from the wire name, the function in commands, and one spec per argument key, or by
// video_cmd from a name alone. Argument keys are camelCase strings such as "volumeUuid", while
// command names are snake_case. Except for Sort and Edit, each argument type used here has a
// converter in command_args.cpp. So a u32 "limit" of -5 fails as "invalid value: integer `-5`,
// expected u32". A Pairs value must be an array of two-string arrays, and a Triples value an array
// of three-string arrays.
std::vector<CommandEntry> build_list() {
    // Most argument types here are fixed by the aliases above. set_speed and set_pitch take
    // F32AsGiven, which keeps the double as sent. The speed and pitch options of drop_selection,
    // render_clip_to_dir and pt_send use f32, which narrows to float. drag_out's preview is a
    // Bytes array whose elements must each fit in 0..255. The reaper_drop "mode" option is a u8
    // and so is capped at 255. The i64 keys such as afterRowid and the workspace ids accept any
    // integer up to the i64 maximum, including negatives.
    return {
        // Catalog database and search
        sync_cmd("list_assets", commands::list_assets, Opt<Str>{"volume"}, Req<u32>{"limit"}, Req<u32>{"offset"},
                 Opt<Strs>{"onlineVolumes"}, Opt<Sort>{"sort"}),
        sync_cmd("search_assets", commands::search_assets, Req<Str>{"query"}, Req<u32>{"limit"}, Req<u32>{"offset"},
                 Opt<Str>{"volumeUuid"}, Opt<Str>{"dir"}, Opt<Strs>{"onlineVolumes"}, Opt<Sort>{"sort"}),
        sync_cmd("collect_view_keys", commands::collect_view_keys, Req<Str>{"query"}, Opt<Str>{"dirFilterVolume"},
                 Opt<Str>{"dirFilterDir"}, Opt<Str>{"ucsFilter"}, Opt<Strs>{"onlineVolumes"}),
        async_cmd("catalog_roots", commands::catalog_roots),
        async_cmd("catalog_children", commands::catalog_children, Req<Str>{"volumeUuid"}, Req<Str>{"dir"}),
        async_cmd("catalog_import_roots", commands::catalog_import_roots, Opt<Strs>{"volumeUuids"}),
        sync_cmd("list_assets_in_dir", commands::list_assets_in_dir, Req<Str>{"volumeUuid"}, Req<Str>{"dir"},
                 Req<u32>{"limit"}, Req<u32>{"offset"}, Opt<Sort>{"sort"}),
        async_cmd("rebuild_search_index", commands::rebuild_search_index, Opt<Str>{"volume"},
                  Opt<Strs>{"onlineVolumes"}),

        // Application shell
        sync_cmd("show_main_window", commands::show_main_window),
        sync_cmd("get_build_tag", commands::get_build_tag),
        sync_cmd("get_version_info", commands::get_version_info),
        sync_cmd("get_prefs", commands::get_prefs),
        sync_cmd("set_pref", commands::set_pref, Req<Str>{"key"}, Req<Str>{"value"}),
        sync_cmd("take_crash_marker", commands::take_crash_marker),

        // Volumes and scanning
        sync_cmd("scan_volume", commands::scan_volume, Req<Str>{"path"}),
        sync_cmd("start_scan", commands::start_scan, Req<Strs>{"paths"}),
        sync_cmd("scan_progress", commands::scan_progress),
        sync_cmd("cancel_scan", commands::cancel_scan),
        sync_cmd("import_files", commands::import_files, Req<Strs>{"paths"}),
        sync_cmd("create_placeholder_volume", commands::create_placeholder_volume, Req<Str>{"name"}),
        async_cmd("delete_volume_index", commands::delete_volume_index, Req<Str>{"uuid"}),
        async_cmd("delete_assets_selected", commands::delete_assets_selected, Req<Pairs>{"keys"}, Req<bool>{"alsoFiles"}),
        async_cmd("delete_assets_in_dir", commands::delete_assets_in_dir, Req<Str>{"volumeUuid"}, Req<Str>{"dir"}, Req<bool>{"alsoFiles"}),
        sync_cmd("resolve_volume_by_path", commands::resolve_volume_by_path, Req<Str>{"path"}),
        sync_cmd("import_audit", commands::import_audit, Req<Strs>{"dirs"}),
        sync_cmd("pick_import_targets", commands::pick_import_targets, Opt<Str>{"startDir"}),
        sync_cmd("rename_volume_label", commands::rename_volume_label, Req<Str>{"uuid"}, Req<Str>{"label"}),
        sync_cmd("rename_library_dir", commands::rename_library_dir, Req<Str>{"volumeUuid"}, Req<Str>{"dir"}, Req<Str>{"newName"}),
        sync_cmd("rename_volume_dir", commands::rename_volume_dir, Req<Str>{"volumeUuid"}, Req<Str>{"newName"}),
        sync_cmd("rename_import_root", commands::rename_import_root, Req<Str>{"volumeUuid"}, Req<Str>{"dir"}, Req<Str>{"newName"}),

        // Audio decoding, metadata and waveform peaks
        sync_cmd("get_peaks", commands::get_peaks, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}),
        sync_cmd("ensure_peaks", commands::ensure_peaks, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}),
        sync_cmd("start_backfill", commands::start_backfill, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),
        sync_cmd("pause_backfill", commands::pause_backfill),
        sync_cmd("stop_backfill", commands::stop_backfill),
        sync_cmd("backfill_progress", commands::backfill_progress),
        sync_cmd("backfill_request_now", commands::backfill_request_now, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}),
        sync_cmd("clear_peaks", commands::clear_peaks, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),

        // Playback engine, clip editing and rendering
        async_cmd("list_output_devices", commands::list_output_devices),
        sync_cmd("get_output_device", commands::get_output_device),
        sync_cmd("set_output_device", commands::set_output_device, Opt<Str>{"name"}),
        sync_cmd("poll_audio_status", commands::poll_audio_status),
        sync_cmd("play", commands::play, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}, Req<f64>{"seekSecs"},
                 Req<f64>{"windowSecs"}),
        sync_cmd("play_reversed", commands::play_reversed, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"},
                 Req<f64>{"startSecs"}, Req<f64>{"durationSecs"}),
        sync_cmd("is_reversed", commands::is_reversed),
        sync_cmd("get_position", commands::get_position),
        sync_cmd("get_level", commands::get_level),
        sync_cmd("stop", commands::stop),
        sync_cmd("pause", commands::pause),
        sync_cmd("resume", commands::resume),
        sync_cmd("set_loop", commands::set_loop, Req<bool>{"enabled"}),
        sync_cmd("set_speed", commands::set_speed, Req<F32AsGiven>{"speed"}),
        sync_cmd("set_pitch", commands::set_pitch, Req<F32AsGiven>{"pitch"}),
        sync_cmd("set_linked", commands::set_linked, Req<bool>{"linked"}),
        sync_cmd("set_gain_db", commands::set_gain_db, Req<f32>{"db"}),
        sync_cmd("set_edit_gain_db", commands::set_edit_gain_db, Req<f32>{"db"}),
        sync_cmd("set_mute", commands::set_mute, Req<bool>{"muted"}),
        sync_cmd("set_force_downmix", commands::set_force_downmix, Req<bool>{"enabled"}),
        async_cmd("render_edited_clip", commands::render_edited_clip, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"},
                  Req<Edit>{"edit"}, Opt<bool>{"linked"}, Req<Str>{"targetDir"}),
        async_cmd("play_edited", commands::play_edited, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"},
                  Req<Edit>{"edit"}, Req<f64>{"seekSec"}, Opt<f64>{"windowSec"}),

        // UCS classification
        sync_cmd("ucs_index", commands::ucs_index, Req<u64>{"limit"}, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),
        sync_cmd("ucs_taxonomy", commands::ucs_taxonomy),
        sync_cmd("list_assets_by_ucs", commands::list_assets_by_ucs, Req<Str>{"key"}, Req<u32>{"limit"},
                 Req<u32>{"offset"}, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}, Opt<Str>{"query"},
                 Opt<Sort>{"sort"}),
        sync_cmd("preview_ucs_classify", commands::preview_ucs_classify, Opt<Str>{"volume"}),
        sync_cmd("index_backfill_ucs", commands::index_backfill_ucs, Req<i64>{"afterRowid"}, Req<u64>{"limit"},
                 Opt<bool>{"clearStale"}, Opt<Str>{"volume"}, Opt<Str>{"dir"}, Opt<bool>{"reclassifyAll"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("ucs_status", commands::ucs_status, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),
        sync_cmd("assign_ucs_category", commands::assign_ucs_category, Req<Pairs>{"keys"}, Req<Str>{"key"},
                 Opt<bool>{"locked"}),

        // Description extraction and batch editing
        sync_cmd("key_desc_from_name", commands::key_desc_from_name, Req<Str>{"fileName"}),
        sync_cmd("full_desc_from_name", commands::full_desc_from_name, Req<Str>{"fileName"}),
        sync_cmd("extract_desc_from_name", commands::extract_desc_from_name, Req<Str>{"fileName"}, Req<Str>{"dirPath"}, Req<Str>{"mode"},
                 Req<Str>{"volumeUuid"}),
        sync_cmd("batch_extract_desc", commands::batch_extract_desc, Req<Pairs>{"keys"}, Req<Str>{"mode"}, Req<bool>{"overwrite"}),
        sync_cmd("clean_vendor_descriptions", commands::clean_vendor_descriptions, Req<bool>{"dryRun"}, Opt<Str>{"volume"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("batch_rename_index", commands::batch_rename_index, Req<Triples>{"items"}),
        sync_cmd("batch_rename_files", commands::batch_rename_files, Req<Triples>{"items"}),
        sync_cmd("batch_set_description", commands::batch_set_description, Req<Triples>{"items"}, Req<bool>{"overwrite"}),
        sync_cmd("batch_edit_desc", commands::batch_edit_desc, Req<Pairs>{"keys"}, Req<Pairs>{"edits"}, Req<Strs>{"adds"}),
        sync_cmd("restore_desc_from_file", commands::restore_desc_from_file, Req<Pairs>{"keys"}),
        sync_cmd("clear_descriptions", commands::clear_descriptions, Req<Pairs>{"items"}),
        sync_cmd("clean_desc_tails", commands::clean_desc_tails, Req<bool>{"dryRun"}, Opt<Str>{"volume"}, Opt<Str>{"dir"},
                 Opt<Strs>{"onlineVolumes"}),

        // Translation
        sync_cmd("translate_query", commands::translate_query, Req<Str>{"query"}),
        async_cmd("translate_asset", commands::translate_asset, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}, Req<Str>{"enDescription"},
                 Req<Str>{"fileName"}, Opt<Str>{"target"}),
        async_cmd("en_to_zh", commands::en_to_zh, Req<Str>{"text"}),
        sync_cmd("batch_set_description_zh", commands::batch_set_description_zh, Req<Triples>{"items"}, Req<bool>{"overwrite"}),
        sync_cmd("set_asset_description_zh", commands::set_asset_description_zh, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}, Req<Str>{"zh"},
                 Opt<bool>{"locked"}),
        sync_cmd("translate_stats", commands::translate_stats, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),
        sync_cmd("translate_batch", commands::translate_batch, Req<i64>{"afterRowid"}, Req<u64>{"limit"}, Req<Str>{"mode"},
                 Req<Str>{"engine"}, Opt<Str>{"volume"}, Opt<Str>{"dir"}, Opt<Str>{"target"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("translate_start", commands::translate_start, Req<Str>{"mode"}, Req<Str>{"engine"}, Opt<Str>{"volume"},
                 Opt<Str>{"dir"}, Opt<Str>{"target"}, Opt<Strs>{"onlineVolumes"}),
        sync_cmd("translate_stop", commands::translate_stop),
        sync_cmd("translate_progress", commands::translate_progress),
        sync_cmd("clear_translations", commands::clear_translations, Req<Str>{"scope"}, Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),
        async_cmd("translate_keys", commands::translate_keys, Req<Pairs>{"keys"}, Opt<Str>{"engine"}, Opt<Str>{"target"}),
        sync_cmd("translation_model_status", commands::translation_model_status),
        sync_cmd("download_translation_model", commands::download_translation_model),
        sync_cmd("cancel_translation_model_download", commands::cancel_translation_model_download),
        sync_cmd("translation_model_download_progress", commands::translation_model_download_progress),
        sync_cmd("delete_translation_model", commands::delete_translation_model),
        sync_cmd("set_translation_models_dir", commands::set_translation_models_dir, Req<Str>{"dir"}),

        // Index maintenance
        sync_cmd("index_health", commands::index_health, Req<u64>{"sample"}, Opt<Str>{"volume"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("index_purge_orphans", commands::index_purge_orphans, Opt<Str>{"volume"}),
        sync_cmd("index_purge_dup_paths", commands::index_purge_dup_paths, Opt<Str>{"volume"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("index_backfill_meta", commands::index_backfill_meta, Req<u64>{"limit"}, Opt<Str>{"mode"},
                 Opt<Str>{"volume"}, Opt<Strs>{"onlineVolumes"}),
        sync_cmd("index_backfill_extra_meta", commands::index_backfill_extra_meta, Req<i64>{"afterRowid"},
                 Req<u64>{"limit"}),
        sync_cmd("index_find_missing", commands::index_find_missing, Req<u64>{"limit"}, Opt<Str>{"volume"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("index_relink", commands::index_relink, Req<Str>{"volumeUuid"}, Req<Str>{"oldRelPath"},
                 Req<Str>{"newAbsPath"}),
        sync_cmd("index_relink_scan", commands::index_relink_scan, Req<Str>{"dir"}, Req<Pairs>{"keys"}),
        sync_cmd("index_prune", commands::index_prune, Req<Pairs>{"keys"}),
        sync_cmd("index_duplicates", commands::index_duplicates, Req<u64>{"limit"}, Opt<Str>{"volume"},
                 Opt<Strs>{"onlineVolumes"}),
        sync_cmd("index_purge_volumes", commands::index_purge_volumes, Req<Strs>{"uuids"}),

        // Workspaces and library packages
        async_cmd("export_library_package", commands::export_library_package, Req<Str>{"dest"}, Req<Str>{"name"},
                  Opt<Str>{"volume"}),
        async_cmd("import_library_package", commands::import_library_package, Req<Str>{"src"}),
        sync_cmd("list_workspace_folders", commands::list_workspace_folders),
        sync_cmd("create_workspace_folder", commands::create_workspace_folder, Req<Str>{"name"},
                 Opt<i64>{"parentId"}),
        sync_cmd("rename_workspace_folder", commands::rename_workspace_folder, Req<i64>{"id"}, Req<Str>{"name"}),
        sync_cmd("delete_workspace_folder", commands::delete_workspace_folder, Req<i64>{"id"}),
        sync_cmd("move_workspace_folder", commands::move_workspace_folder, Req<i64>{"id"}, Opt<i64>{"newParentId"},
                 Opt<i64>{"targetFolderId"}),
        sync_cmd("clear_workspace_folder", commands::clear_workspace_folder, Req<i64>{"id"}),
        sync_cmd("list_workspace_items", commands::list_workspace_items, Req<i64>{"folderId"}, Req<u32>{"limit"},
                 Req<u32>{"offset"}),
        sync_cmd("add_workspace_items", commands::add_workspace_items, Req<i64>{"folderId"}, Req<Pairs>{"items"}),
        sync_cmd("remove_workspace_item", commands::remove_workspace_item, Req<i64>{"folderId"},
                 Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}),
        sync_cmd("list_workspace_item_keys", commands::list_workspace_item_keys, Req<i64>{"folderId"}),
        sync_cmd("clear_audition_history", commands::clear_audition_history),
        sync_cmd("export_workspace_to", commands::export_workspace_to, Req<Str>{"path"}),
        sync_cmd("import_workspace_from", commands::import_workspace_from, Req<Str>{"path"}),

        // DAW hand-off
        sync_cmd("reveal_in_finder", commands::reveal_in_finder, Req<Str>{"path"}),
        async_cmd("copy_files_to_clipboard", commands::copy_files_to_clipboard, Req<Strs>{"paths"}),
        async_cmd("drop_selection", commands::drop_selection, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"},
                  Req<f64>{"inSec"}, Req<f64>{"outSec"}, Req<bool>{"exportMono"}, Opt<f32>{"speed"},
                  Opt<f32>{"pitch"}, Opt<bool>{"linked"}, Opt<bool>{"reverse"}),
        sync_cmd("drag_out", commands::drag_out, Req<Strs>{"paths"}, Req<Bytes>{"preview"}, Req<bool>{"cleanupOnCancel"}),
        sync_cmd("resolve_asset_paths", commands::resolve_asset_paths, Req<Pairs>{"assets"}),
        sync_cmd("drop_cleanup", commands::drop_cleanup, Req<Str>{"path"}),
        sync_cmd("reaper_status", commands::reaper_status),
        sync_cmd("reaper_install", commands::reaper_install),
        sync_cmd("reaper_drop", commands::reaper_drop, Req<Strs>{"paths"}, Opt<u8>{"mode"}),
        sync_cmd("reaper_project_dir", commands::reaper_project_dir),
        async_cmd("render_clip_to_dir", commands::render_clip_to_dir, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"},
                  Req<f64>{"inSec"}, Req<f64>{"outSec"}, Req<bool>{"exportMono"}, Opt<f32>{"speed"},
                  Opt<f32>{"pitch"}, Opt<bool>{"linked"}, Opt<bool>{"reverse"}, Req<Str>{"targetDir"},
                  Opt<Edit>{"edit"}),
        async_cmd("pt_send", commands::pt_send, Req<Str>{"volumeUuid"}, Req<Str>{"relPath"}, Req<f64>{"inSec"},
                  Req<f64>{"outSec"}, Req<bool>{"exportMono"}, Opt<f32>{"speed"}, Opt<f32>{"pitch"},
                  Opt<bool>{"linked"}, Opt<bool>{"reverse"}, Opt<bool>{"useOriginal"}, Opt<Str>{"copyMode"},
                  Opt<Edit>{"edit"}),
        sync_cmd("copy_files_to_dir", commands::copy_files_to_dir, Req<Strs>{"paths"}, Req<Str>{"targetDir"}),
        async_cmd("get_pt_session", commands::get_pt_session),

        // Video feature, not part of this edition
        video_cmd("video_attach"),
        video_cmd("video_describe_at"),
        video_cmd("video_describe_multi"),
        video_cmd("video_frames_dir"),
        video_cmd("video_group_scenes"),
        video_cmd("video_group_scenes_numeric"),
        video_cmd("video_group_scenes_text"),
        video_cmd("video_memory_delete"),
        video_cmd("video_memory_list"),
        video_cmd("video_memory_upsert"),
        video_cmd("video_numeric_cuts"),
        video_cmd("video_project_create"),
        video_cmd("video_project_list"),
        video_cmd("video_project_load"),
        video_cmd("video_project_move_storage"),
        video_cmd("video_project_save"),
        video_cmd("video_project_save_as"),
        video_cmd("video_projects_default_dir"),
        video_cmd("vlm_start"),
        video_cmd("vlm_status"),
        video_cmd("vlm_stop"),
        video_cmd("video_player_close"),
        video_cmd("video_player_debug"),
        video_cmd("video_player_hide"),
        video_cmd("video_player_pause"),
        video_cmd("video_player_play"),
        video_cmd("video_player_position"),
        video_cmd("video_player_seek"),
        video_cmd("video_player_set_frame"),
        video_cmd("video_player_set_hidden"),
        video_cmd("video_player_show"),
        video_cmd("debug_log"),
        video_cmd("detect_scenes"),
        video_cmd("probe_video"),
        video_cmd("video_launch_args"),
        video_cmd("video_tools_status"),
    };
}

}  // namespace

// Returns a read-only view of the table. The vector is a function-local static, so build_list runs
// on the first call only. The language guarantees that one initialization even if first calls race
// on several threads. The span stays valid for the rest of the program, because the vector is
// never destroyed before exit and is never modified. Entries appear in the order build_list writes
// them: catalogue commands first and the video names last.
std::span<const CommandEntry> command_list() {
    // The const static is built once and never reassigned, so repeated calls cost only the guard
    // check and return the same storage each time.
    static const std::vector<CommandEntry> list = build_list();
    // The vector converts implicitly to a span over its own elements, so callers share the single
    // table without a copy.
    return list;
}

}  // namespace corvane_desktop

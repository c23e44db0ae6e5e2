// Library package export and import: the temporary folders, the manifest, the checks of an
// imported database, the backup and the peak merge around the repository's two operations.
#include "quarn_core/package.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include <sys/stat.h>

#include <fmt/format.h>

#include "quarn_core/bounded_json.hpp"
#include "quarn_core/io_error.hpp"
#include "quarn_core/package_texts.hpp"
#include "quarn_core/package_zip.hpp"
#include "quarn_core/sqlite.hpp"
#include "quarn_core/utf8.hpp"
#include "quarn_core/volume.hpp"

namespace quarn_core::package {

namespace fs = std::filesystem;
namespace mounts = corvane_platform::mounts;

namespace {

// Removes a working folder when the operation ends, whatever the outcome.
class RemoveOnExit {
public:
    explicit RemoveOnExit(fs::path dir) : dir_(std::move(dir)) {}
    RemoveOnExit(const RemoveOnExit&) = delete;
    RemoveOnExit& operator=(const RemoveOnExit&) = delete;
    // Errors from removal go into ec, so the destructor never throws, and a folder left behind
    // goes unreported.
    ~RemoveOnExit() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    fs::path dir_;
};

// Deleter for the handle in check_package_db. sqlite3_close_v2 accepts null, so an open that
// produced no handle is still fine.
struct Sqlite3Closer {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// Wraps the cause in ATTACH_PACKAGE_FAILED as a Database error. fmt::runtime is needed because the
// format text is not a compile-time literal.
Error refused(std::string_view cause) {
    return Error::database(fmt::format(fmt::runtime(ATTACH_PACKAGE_FAILED), cause));
}

// The catalogue's own files, which no package may be written over.
constexpr std::string_view kCatalogueFiles[] = {"quarn.db", "quarn.db-wal", "quarn.db-shm", "quarn.peaks"};

bool names_data_file(const fs::path& data_dir, const fs::path& dest) {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(data_dir, ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(dest, ec);
    if (ec) return false;
    // Reaching root.end() means every component of root is a prefix of target.
    const auto [end, _] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    // The data folder itself is not counted as a data file.
    if (end != root.end() || target == root) return false;
    if (target.parent_path() == root)
        for (std::string_view name : kCatalogueFiles)
            if (target.filename() == name) return true;
    return fs::exists(target, ec);
}

// Reads the whole file as bytes. The text is refused unless it is already valid UTF-8, detected by
// sanitize changing it.
std::expected<std::string, std::string> read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // errno from the failed open is the cause. A failed read later reports EIO, since the stream
    // gives no errno.
    if (!in) return std::unexpected(io_error_text(std::error_code(errno, std::generic_category())));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::unexpected(io_error_text(std::error_code(EIO, std::generic_category())));
    std::string s = std::move(text).str();
    if (utf8::sanitize(s) != s) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return s;
}

// Creates or truncates the file. The close is checked because a buffered write failure may only
// show there.
std::expected<void, std::string> write_text_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(io_error_text(std::error_code(errno, std::generic_category())));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) return std::unexpected(io_error_text(std::error_code(EIO, std::generic_category())));
    return {};
}

// The package volumes that a file system mounted here carries go online at its mount point.
void set_mounted_online(Repository& repo, const std::vector<std::string>& volumes) {
    if (volumes.empty()) return;
    const std::set<std::string> wanted(volumes.begin(), volumes.end());
    const auto table = mounts::system()->mount_table();
    std::unordered_set<std::string> seen;
    // A later mount at the same point hides the earlier one.
    for (auto it = table->rbegin(); it != table->rend(); ++it) {
        if (!seen.insert(it->mount_point).second) continue;
        const fs::path root(it->mount_point);
        volume::VolumeIdentity identity;
        // Each mount's identity is its disk UUID, plus its label as the name, or else the last
        // path component (the whole path for a root such as /). id_or_fallback turns that identity
        // into the id matched against the wanted volumes.
        identity.uuid = volume::disk_field(root, volume::DiskField::Uuid);
        if (auto label = volume::disk_field(root, volume::DiskField::Name)) {
            identity.name = std::move(*label);
        } else {
            const fs::path last = root.filename();
            identity.name = utf8::from_native(last.empty() ? root.native() : last.native());
        }
        const std::string id = identity.id_or_fallback();
        // The result is discarded, so failing to mark one volume online does not fail the import.
        if (wanted.contains(id)) (void)repo.set_volume_online(id, root, true, volume::now_ms());
    }
}

}  // namespace

// Builds a SQLite URI from the absolute path, percent-encoding every byte except ASCII letters,
// digits and the marks - . _ ~ /. For example, /tmp/a b.db becomes file:/tmp/a%20b.db, or
// file:/tmp/a%20b.db?mode=ro when read_only is set. A path that cannot be made absolute is used as
// given.
std::string file_uri(const fs::path& path, bool read_only) {
    std::error_code ec;
    fs::path abs = fs::absolute(path, ec);
    if (ec) abs = path;
    std::string uri = "file:";
    // Bytes are read unsigned, so a byte above 0x7F encodes as two hex digits rather than a
    // negative number.
    for (unsigned char c : abs.native()) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain)
            uri += static_cast<char>(c);
        else
            uri += fmt::format("%{:02X}", c);
    }
    if (read_only) uri += "?mode=ro";
    return uri;
}

// Opens the package database read-only and refuses it unless quick_check reports just ok, it has
// no views or triggers, and volumes, assets and import_roots are plain tables wherever they exist.
// Every refusal is a Database error built by refused.
Status check_package_db(const fs::path& path) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(file_uri(path, true).c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    std::unique_ptr<sqlite3, Sqlite3Closer> db(raw);
    // A failed open that still gave a handle has a more specific message than the generic text for
    // the code. The unique_ptr closes that handle either way.
    if (rc != SQLITE_OK) return std::unexpected(refused(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));

    // The first column of every row of `sql`; the first failure is the cause.
    auto texts = [&](std::string_view sql, std::vector<std::string>& out) -> std::optional<std::string> {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
            return std::string(sqlite3_errmsg(db.get()));
        // Finalizes the statement on every return from the lambda.
        sqlite::StmtPtr guard(st);
        int step;
        while ((step = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st, 0);
            // A NULL value in the first column is collected as an empty string.
            out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
        }
        if (step != SQLITE_DONE) return std::string(sqlite3_errmsg(db.get()));
        return std::nullopt;
    };

    std::vector<std::string> rows;
    if (auto e = texts("PRAGMA quick_check", rows)) return std::unexpected(refused(*e));
    // quick_check returns one row reading ok when all is well. Otherwise each row describes a
    // problem, and the rows are joined with "; " into the cause.
    if (rows.size() != 1 || rows.front() != "ok") {
        std::string cause;
        for (const auto& r : rows) cause += (cause.empty() ? "" : "; ") + r;
        return std::unexpected(refused(fmt::format(fmt::runtime(DB_CHECK_FAILED), cause)));
    }
    rows.clear();
    if (auto e = texts("SELECT name FROM sqlite_master WHERE type IN ('view', 'trigger')", rows))
        return std::unexpected(refused(*e));
    if (!rows.empty()) return std::unexpected(refused(DB_HAS_VIEW_OR_TRIGGER));
    // COLLATE NOCASE matches the name in any letter case, the way SQLite matches table names. A
    // missing table yields no rows and passes, while a view, shadow or virtual table of that name
    // is refused.
    for (std::string_view table : {"volumes", "assets", "import_roots"}) {
        rows.clear();
        const std::string sql = fmt::format(
            "SELECT type FROM pragma_table_list WHERE schema = 'main' AND name = '{}' COLLATE NOCASE", table);
        if (auto e = texts(sql, rows)) return std::unexpected(refused(*e));
        for (const auto& type : rows)
            if (type != "table") return std::unexpected(refused(fmt::format(fmt::runtime(DB_NOT_TABLE), table)));
    }
    return {};
}

std::string manifest_text(std::string_view name, std::int64_t created_ms) {
    nlohmann::json manifest = {
        {"createdMs", created_ms}, {"name", std::string(name)}, {"schemaVersion", SCHEMA_VERSION}};
    // The replace handler substitutes invalid UTF-8 in the name instead of throwing. The keys come
    // out sorted, since nlohmann::json keeps object keys in order.
    return manifest.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Missing or mistyped fields keep the defaults: the unnamed-package name and schema version 0. A
// negative or fractional schemaVersion also stays 0.
ManifestInfo read_manifest(const nlohmann::json& manifest) {
    ManifestInfo info{std::string(UNNAMED_PACKAGE), 0};
    if (!manifest.is_object()) return info;
    if (auto it = manifest.find("name"); it != manifest.end() && it->is_string()) info.name = it->get<std::string>();
    if (auto it = manifest.find("schemaVersion"); it != manifest.end()) {
        if (it->is_number_unsigned())
            info.schema_version = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
            info.schema_version = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
    return info;
}

// Tries prefix plus ms, then prefix plus ms+1, and so on, until mkdir creates a new folder; EEXIST
// means the name is taken. For example, with ms 1000 and p1000 present, the folder is p1001. An
// error from create_directories is ignored, and mkdir reports it instead.
std::expected<fs::path, std::string> make_stamped_dir(const fs::path& parent, std::string_view prefix,
                                                      std::int64_t ms) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    for (std::int64_t n = ms;; ++n) {
        fs::path dir = parent / fmt::format("{}{}", prefix, n);
        if (::mkdir(dir.c_str(), 0777) == 0) return dir;
        if (errno != EEXIST) return std::unexpected(io_error_text(std::error_code(errno, std::generic_category())));
    }
}

// Returns false if src cannot be stat'ed, does not exist or has no filename. Otherwise it copies
// over any file of the same name and returns true, even if the copy failed.
bool copy_if_exists(const fs::path& src, const fs::path& dest_dir) {
    std::error_code ec;
    (void)fs::status(src, ec);
    if (ec || !fs::exists(src, ec) || src.filename().empty()) return false;
    fs::copy_file(src, dest_dir / src.filename(), fs::copy_options::overwrite_existing, ec);
    return true;
}

std::expected<ExportReport, std::string> export_package(Repository& repo, const PeakStore& peaks,
                                                        const fs::path& data_dir, const std::string& dest,
                                                        const std::string& name,
                                                        const std::optional<std::string>& volume) {
    // Checked before anything is created, so the package never overwrites the live database, its
    // log, the peaks or any existing file in the data folder.
    if (names_data_file(data_dir, dest))
        return std::unexpected(fmt::format(fmt::runtime(ZIP_FAILED),
                                           fmt::format(fmt::runtime(DEST_IS_DATA_FILE), utf8::sanitize(dest))));
    auto tmp = make_stamped_dir(data_dir, EXPORT_DIR_PREFIX, volume::now_ms());
    if (!tmp) return std::unexpected(fmt::format(fmt::runtime(TEMP_DIR_FAILED), tmp.error()));
    // Removes the working folder on every return below, including after the zip is written.
    const RemoveOnExit cleanup(*tmp);

    auto assets = repo.export_library_db(*tmp / DB_ENTRY, volume);
    if (!assets) return std::unexpected(assets.error().display());
    // A whole-library export copies the peak file as it is. A single-volume export writes only
    // that volume's peaks and prints the count to stderr.
    if (!volume) {
        copy_if_exists(data_dir / PEAKS_ENTRY, *tmp);
    } else {
        auto written = peaks.write_filtered(*tmp / PEAKS_ENTRY, *volume);
        if (!written) return std::unexpected(written.error().display());
        fmt::print(stderr, "{}\n", fmt::format(fmt::runtime(PEAKS_EXPORTED_LINE), *written));
    }
    if (auto w = write_text_file(*tmp / MANIFEST_ENTRY, manifest_text(name, volume::now_ms())); !w)
        return std::unexpected(fmt::format(fmt::runtime(WRITE_MANIFEST_FAILED), w.error()));

    const fs::path dest_path(dest);
    // Parent folders are created as needed. An error here is not reported and surfaces from
    // zip_dir instead.
    if (dest_path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(dest_path.parent_path(), ec);
    }
    if (auto z = zip_dir(*tmp, dest_path); !z) return std::unexpected(fmt::format(fmt::runtime(ZIP_FAILED), z.error()));

    // Counts every volume the repository lists. A failed listing gives 0 rather than failing an
    // export that is already written.
    auto volumes = repo.list_volumes();
    return ExportReport{name, *assets, volumes ? volumes->size() : 0, dest};
}

// Steps run in order of growing side effects: unpack, check the manifest and database, open the
// package peaks, back up, merge the database, mark volumes online, and last merge peaks. Any
// failure before the backup leaves the library as it was.
std::expected<ImportReport, std::string> import_package(Repository& repo, PeakStore& peaks, const fs::path& data_dir,
                                                        const std::string& src) {
    auto tmp = make_stamped_dir(data_dir, IMPORT_DIR_PREFIX, volume::now_ms());
    if (!tmp) return std::unexpected(fmt::format(fmt::runtime(TEMP_DIR_FAILED), tmp.error()));
    const RemoveOnExit cleanup(*tmp);

    if (auto u = unzip_dir(src, *tmp); !u) return std::unexpected(fmt::format(fmt::runtime(UNZIP_FAILED), u.error()));
    auto text = read_text_file(*tmp / MANIFEST_ENTRY);
    if (!text) return std::unexpected(fmt::format(fmt::runtime(READ_MANIFEST_FAILED), text.error()));
    auto manifest = bounded_json::parse<nlohmann::json>(*text);
    if (!manifest) return std::unexpected(fmt::format(fmt::runtime(PARSE_MANIFEST_FAILED), manifest.error()));
    const ManifestInfo info = read_manifest(*manifest);
    // Only a newer schema is refused. Older versions, and 0 when the field is absent, pass.
    if (info.schema_version > SCHEMA_VERSION)
        return std::unexpected(fmt::format(fmt::runtime(SCHEMA_TOO_NEW), info.schema_version, SCHEMA_VERSION));

    const fs::path package_db = *tmp / DB_ENTRY;
    if (auto c = check_package_db(package_db); !c) return std::unexpected(c.error().display());
    // The peak file is opened before anything is backed up or merged, so a package whose
    // peaks are refused changes nothing.
    std::error_code ec;
    std::shared_ptr<PeakStore> package_peaks;
    if (const fs::path p = *tmp / PEAKS_ENTRY; fs::exists(p, ec)) {
        auto store = PeakStore::open(p);
        if (!store) return std::unexpected(store.error().display());
        package_peaks = std::move(*store);
    }

    // Unlike tmp, the backup folder is kept, and its path goes into the report.
    auto backup = make_stamped_dir(data_dir, BACKUP_DIR_PREFIX, volume::now_ms());
    if (!backup) return std::unexpected(fmt::format(fmt::runtime(BACKUP_DIR_FAILED), backup.error()));
    // One self-contained copy made under the database lock, not the live file and its log.
    if (auto b = repo.export_library_db(*backup / DB_ENTRY, std::nullopt); !b)
        return std::unexpected(fmt::format(fmt::runtime(BACKUP_DB_FAILED), b.error().message()));
    copy_if_exists(data_dir / PEAKS_ENTRY, *backup);

    auto report = repo.import_library_db(package_db, info.name);
    if (!report) return std::unexpected(report.error().display());
    // Volumes reported by the merge are brought online wherever they are currently mounted.
    set_mounted_online(repo, report->volumes);

    if (package_peaks) {
        const std::set<std::string> merged(report->volumes.begin(), report->volumes.end());
        for (const auto& [id, data] : package_peaks->entries()) {
            // Peaks of volumes the merge did not report are skipped.
            if (!merged.contains(id.volume_uuid)) continue;
            // A failure here returns after the database merge, when the backup already holds the
            // prior state.
            if (auto put = peaks.put(id, data); !put) return std::unexpected(put.error().display());
        }
    }
    report->backup_path = utf8::sanitize(backup->native());
    return std::move(*report);
}

}  // namespace quarn_core::package

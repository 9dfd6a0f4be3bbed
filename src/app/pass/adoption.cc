/*
 * Enters files that are already on disk, but not in the download record, into that record. During
 * the walk note() collects fitting files as rows of a temporary table in the record's database;
 * after it adopt() groups those rows by path, turns away paths claimed by several assets, hashes
 * the rest and hands them to the record in batches. Both phases hang on insert_: it is null until
 * the first candidate and again after a failure, and adopt() reads the table only when it is set.
 * note() must therefore have seen the whole library before adopt() runs.
 */
#include "app/pass/adoption.h"

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "app/metadata/exif_stamp.h"
#include "app/pass/pass_context.h"
#include "app/plan/file_proof.h"
#include "app/plan/paths.h"
#include "client/log.h"
#include "client/sha256.h"

namespace zelnor {
namespace {

// Below this many adopted files, packing the record costs more than it saves.
constexpr std::size_t ADOPTIONS_WORTH_PACKING = 1000;
// Files weighed, and their rows written, at a time.
constexpr std::size_t ADOPTIONS_PER_BATCH = 1000;

// Failures become RecordError with the statement and SQLite's message, so callers handle them
// together with those of RecordStatement.
void execute(sqlite3* database, const char* sql) {
  if (sqlite3_exec(database, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw RecordError(std::string(sql) + ": " + sqlite3_errmsg(database));
  }
}

}  // namespace

Adoption::Adoption(PassContext& pass) : pass_(pass) {}

// The insert statement is finalised first, because it refers to the table being dropped. The
// result of the drop is ignored, since a destructor must not throw. The record has to outlive this
// object.
Adoption::~Adoption() {
  insert_.reset();
  if (pass_.record == nullptr || pass_.record->database() == nullptr) return;
  sqlite3_exec(pass_.record->database(), "DROP TABLE IF EXISTS temp.adoption_candidates", nullptr, nullptr, nullptr);
}

// Creates the table on the first candidate, so a run without any leaves the database alone.
// failed_ is final: after one error no later call tries again.
bool Adoption::open_candidates() {
  if (insert_ != nullptr) return true;
  if (failed_) return false;
  sqlite3* database = pass_.record->database();
  try {
    // Keeps the table on disk instead of in memory. It has to precede the CREATE, as changing this
    // setting deletes existing temporary tables.
    execute(database, "PRAGMA temp_store = FILE");
    execute(database,
            "CREATE TEMP TABLE IF NOT EXISTS adoption_candidates (path TEXT NOT NULL, zone TEXT NOT NULL,"
            " asset TEXT NOT NULL, master TEXT NOT NULL, version TEXT NOT NULL, checksum TEXT NOT NULL,"
            " length INTEGER NOT NULL, recorded INTEGER NOT NULL)");
    insert_ = std::make_unique<RecordStatement>(
        database, "INSERT INTO temp.adoption_candidates VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    return true;
  } catch (const RecordError& error) {
    failed_ = true;
    pass_.logger.error("Cannot keep the files to adopt: {}", error.what());
    return false;
  }
}

void Adoption::note(const AssetPlan& plan) {
  if (!pass_.user.record_existing || pass_.record == nullptr || plan.asset_name.empty()) return;
  const DownloaderSettings& settings = pass_.settings;
  // The time of the walk, not of the adoption, ends up as the recorded time of the row.
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (const PlannedVersion& file : plan.versions) {
    if (file.state != VersionState::PRESENT || !file.version) continue;
    if (holder_of(settings, plan, file.path, *file.version) != Holder::UNRECORDED) continue;
    const auto stamp = stamp_file(file.path);
    // Rows hold the path relative to the download folder; adopt() joins it to download_root again.
    const auto relative = path_below(settings.directory, file.path);
    if (!stamp || !relative) continue;
    // Writing an EXIF date can change a file's length. If the cloud version has 5000 bytes and the
    // file 5100, only is_stamped_copy() can still accept it. The row then stores 5100, the length
    // on disk, which adopt() compares later.
    const bool same_length = stamp->length == file.version->size ||
                             (file.stamps_exif && is_stamped_copy(file.path, file.version->size, plan.stamp_date));
    if (!same_length || !open_candidates()) continue;
    try {
      insert_->reset()
          .bind(1, *relative)
          .bind(2, settings.zone)
          .bind(3, plan.asset_name)
          .bind(4, plan.master_name)
          .bind(5, version_key(file))
          .bind(6, file.version->checksum.str())
          .bind(7, stamp->length)
          .bind(8, static_cast<std::int64_t>(now))
          .step();
    } catch (const RecordError& error) {
      // One lost row spoils the whole collection: a path claimed by two assets could look as if it
      // had one. Dropping the statement makes adopt() skip the table altogether.
      failed_ = true;
      insert_.reset();
      pass_.logger.error("Cannot keep the files to adopt: {}", error.what());
    }
  }
}

void Adoption::adopt(const std::string& download_root) {
  const UserConfig& user = pass_.user;
  if (!user.record_existing || pass_.record == nullptr) return;
  // A partial walk may miss a second asset that claims the same path, so a single claim would
  // prove nothing.
  if (!user.albums.empty() || user.recent || user.until_found) {
    pass_.logger.warning("--record-existing adopts files only after a walk of the whole library (without --album, "
                         "--recent or --until-found): nothing was adopted");
    return;
  }
  pass_.logger.info("Adopting the files downloaded before the download record (--record-existing)...");
  long long files = 0;
  long long ambiguous = 0;
  std::size_t rows_adopted = 0;
  bool written = true;
  if (insert_ != nullptr) {
    // Collecting ends here; a second adopt() without new notes finds no statement and skips this
    // block.
    insert_.reset();
    try {
      sqlite3* database = pass_.record->database();
      // Built only after the inserts, which thus need not maintain it; it serves both the grouping
      // and the lookup of claims by path.
      execute(database, "CREATE INDEX IF NOT EXISTS temp.candidates_by_path ON adoption_candidates (path)");
      if (!user.dry_run) {
        // Room for every row at once: the record's lookups would otherwise
        // grow, and be copied, with each batch.
        RecordStatement candidates(database, "SELECT count(*) FROM temp.adoption_candidates");
        if (candidates.step()) pass_.record->expect_rows(static_cast<std::size_t>(candidates.integer(0)));
      }
      // The claims of one file are weighed together, a batch of files at a time.
      RecordStatement groups(database,
                             "SELECT path, count(DISTINCT zone || '/' || asset), min(length)"
                             " FROM temp.adoption_candidates WHERE path > ?1 GROUP BY path ORDER BY path LIMIT ?2");
      RecordStatement claims(database,
                             "SELECT zone, asset, master, version, checksum, recorded"
                             " FROM temp.adoption_candidates WHERE path = ?1 ORDER BY rowid");
      // Pages by the last path seen. A path's claims are grouped before the limit applies, so no
      // file is split between two batches.
      std::string after;
      while (true) {
        struct Group {
          std::string path;
          std::int64_t assets;
          std::int64_t length;
        };
        std::vector<Group> batch;
        groups.reset().bind(1, after).bind(2, static_cast<std::int64_t>(ADOPTIONS_PER_BATCH));
        while (groups.step()) batch.push_back({groups.text(0), groups.integer(1), groups.integer(2)});
        // Ends the read before put() writes to the record.
        groups.reset();
        if (batch.empty()) break;
        // Advances before the files are examined, so skipped ones are not met again and the loop
        // ends.
        after = batch.back().path;
        std::vector<RecordedFile> adopted;
        for (const Group& group : batch) {
          const std::string path = join_path(download_root, group.path);
          // Assets are counted, not rows: two versions of one asset sharing a path give 1 and
          // pass, while two assets give 2 and are turned away.
          if (group.assets != 1) {
            pass_.logger.info("Not adopting {}: {} photos of the library have that name and length", path,
                              group.assets);
            ++ambiguous;
            continue;
          }
          const auto stamp = stamp_file(path);
          // The file vanished or changed length since note() saw it; it is passed over without a
          // line.
          if (!stamp || stamp->length != group.length) continue;
          // The adopted file's bytes as they are now become its content hash,
          // as a download's would; one that cannot be read is not adopted.
          std::string sha256;
          try {
            sha256 = sha256_of_file(path);
          } catch (const std::filesystem::filesystem_error& error) {
            pass_.logger.info("Not adopting {}: {}", path, error.code().message());
            continue;
          }
          if (stamp_file(path) != stamp) continue;  // written to while it was read
          claims.reset().bind(1, group.path);
          // Each claim becomes a row with the same stamp and hash. A file with two versions adds 2
          // to rows_adopted but 1 to files.
          while (claims.step()) {
            adopted.push_back(RecordedFile{claims.text(0), claims.text(1), claims.text(2), claims.text(3),
                                           claims.text(4), group.path, *stamp, claims.integer(5), sha256});
          }
          claims.reset();
          ++files;
          pass_.logger.info("{}Adopted {}", user.dry_run ? "[DRY RUN] " : "", path);
        }
        rows_adopted += adopted.size();
        // put() stands first so that it still runs for later batches after one has failed; the
        // other way round, && would skip it.
        if (!user.dry_run) written = pass_.record->put(adopted) && written;
      }
    } catch (const RecordError& error) {
      written = false;
      pass_.logger.error("Cannot read the files to adopt: {}", error.what());
    }
  }
  // Adopted rows come in the order of their paths, which leaves SQLite's
  // pages about half full: many of them are worth packing once.
  if (!user.dry_run && written && rows_adopted >= ADOPTIONS_WORTH_PACKING) pass_.record->compact();
  pass_.logger.info("Adopted {} existing file{}; {} left unproven", files, files == 1 ? "" : "s", ambiguous);
}

}  // namespace zelnor

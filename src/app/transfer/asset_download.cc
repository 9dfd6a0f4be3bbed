#include "app/transfer/asset_download.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/metadata/exif_datetime.h"
#include "app/metadata/exif_stamp.h"
#include "app/metadata/xmp_sidecar.h"
#include "app/plan/counter.h"
#include "app/plan/file_proof.h"
#include "app/record/download_record.h"
#include "app/plan/paths.h"
#include "app/settings/folder_template.h"
#include "app/terminal/progress_bar.h"
#include "app/transfer/download_media.h"
#include "app/transfer/file_move.h"
#include "client/durable_file.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/record.h"
#include "client/session.h"
#include "functional/errors.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view GIST_URL = "https://gist.github.com/";
constexpr std::string_view ISSUES_URL = "https://github.com/zelnor/zelnor/issues";

// The path as logged: itself when short enough, as nearly all are (no copy),
// else cut in the middle into `store`.
std::string_view shortened(const std::string& path, std::string& store) {
  if (path.size() <= static_cast<std::size_t>(LOGGED_PATH_LENGTH)) return path;
  store = truncate_middle(path, LOGGED_PATH_LENGTH);
  return store;
}

}  // namespace

LinePrinter standard_line_printer() {
  return [](std::string_view line) { ProgressDisplay::instance().write_line(line); };
}

DownloaderSettings downloader_settings(const GlobalConfig& global, const UserConfig& user,
                                       LpFilenameGenerator lp_filename_generator,
                                       FilenameBuilder filename_builder) {
  DownloaderSettings settings;
  settings.folder_structure = user.folder_structure;
  settings.directory = user.directory.value_or("");
  settings.sizes = user.sizes;
  settings.force_size = user.force_size;
  settings.only_print_filenames = global.only_print_filenames;
  settings.set_exif_datetime = user.set_exif_datetime;
  settings.skip_live_photos = user.skip_live_photos;
  settings.live_photo_size = user.live_photo_size;
  settings.dry_run = user.dry_run;
  settings.file_match_policy = user.file_match_policy;
  settings.xmp_sidecar = user.xmp_sidecar;
  settings.lp_filename_generator = std::move(lp_filename_generator);
  settings.filename_builder = std::move(filename_builder);
  settings.raw_policy = user.align_raw;
  return settings;
}

std::string photo_error_json(const PhotoAsset& photo) {
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["master_record"] = photo.master_record();
  record["asset_record"] = photo.asset_record();
  return json_dumps(record);
}

void save_photo_error(const PhotoAsset& photo, const LinePrinter& print) {
  errno = 0;
  std::ofstream out(std::string(PHOTO_ERROR_FILE), std::ios::binary | std::ios::trunc);
  out << photo_error_json(photo);
  out.close();
  if (!out) {
    // Saying it was saved when it was not would send the reader to an empty folder.
    print(fmt::format("zelnor could not save the photo record to ./{}: {}", PHOTO_ERROR_FILE,
                      std::generic_category().message(errno != 0 ? errno : EIO)));
    return;
  }
  print(fmt::format("zelnor has saved the photo record to: ./{}", PHOTO_ERROR_FILE));
}

void report_record_error(std::string_view missing_field, const PhotoAsset& photo, const LinePrinter& print) {
  print(fmt::format("KeyError: {} attribute was not found in the photo fields.", missing_field));
  save_photo_error(photo, print);
  print(fmt::format("Please create a Gist with the contents of this file: {}", GIST_URL));
  print(fmt::format("Then create an issue on GitHub: {}", ISSUES_URL));
  print("Include a link to the Gist in your issue, so that we can see what went wrong.");
  print("");
}

bool begin_version(Logger& logger, const DownloaderSettings& settings, const AssetPlan& plan,
                   const PlannedVersion& file, Counter& counter, const LinePrinter& print) {
  if (file.state == VersionState::NOT_OFFERED) {
    logger.error("{} size does not exist for {}. Skipping...", version_size_value(file.size), plan.base_filename);
    return false;
  }
  // Shortening a path costs more than the rest of a present file's turn: only for a line that is written.
  const bool debug = logger.is_enabled_for(LogSeverity::DEBUG);
  std::string store;
  if (file.deduplicated && debug) logger.debug("{} deduplicated", shortened(file.path, store));
  // The video part never moves the counter; print-only mode passes a present one silently.
  switch (file.state) {
    case VersionState::PRESENT:
      // A file moved into place was work to do, as a download is; it logged its own line.
      if (file.result == VersionResult::MOVED) {
        if (!file.live_photo) counter.reset();
        return false;
      }
      if (!file.live_photo) counter.increment();
      if (debug && !(file.live_photo && settings.only_print_filenames)) {
        // The line of nearly every file of a pass: joined, not formatted.
        const std::string_view path = shortened(file.path, store);
        std::string line;
        line.reserve(path.size() + 15);
        line.append(path).append(" already exists");
        logger.log(LogSeverity::DEBUG, std::move(line));
      }
      return false;
    case VersionState::TO_PRINT:
      if (!file.live_photo) counter.reset();
      print(file.path);
      return false;
    case VersionState::TO_DOWNLOAD:
      if (!file.live_photo) counter.reset();
      if (debug) logger.debug("Downloading {}...", shortened(file.path, store));
      return true;
    case VersionState::TO_MOVE:
      // Moved before (move_planned_files), or in a dry run to be: no transfer.
      if (!file.live_photo) counter.reset();
      return false;
    case VersionState::NOT_OFFERED:
      break;
  }
  return false;
}

void end_version(Logger& logger, const DownloaderSettings& settings, const PhotoAsset& photo,
                 const AssetPlan& plan, PlannedVersion& file, std::optional<bool> fetched) {
  if (file.state == VersionState::NOT_OFFERED) return;
  if (fetched) file.result = *fetched ? VersionResult::DOWNLOADED : VersionResult::FAILED;
  if (fetched.value_or(false)) {
    if (!file.live_photo) {
      if (!settings.dry_run && file.stamps_exif && get_photo_exif(logger, file.path).value_or("").empty()) {
        logger.debug("Setting EXIF timestamp for {}: {}", file.path,
                     format_datetime(plan.created, "%Y-%m-%d %H:%M:%S%z"));
        // The stamped form is pending before it replaces the file, so that a
        // crash in between leaves a file the next pass proves either way.
        const auto before_replace = [&](std::size_t length, const std::string& sha256) {
          if (settings.record == nullptr) return;
          auto row = pending_row(settings, plan, file);
          if (!row) return;
          row->stamp.length = static_cast<std::int64_t>(length);
          row->sha256 = sha256;
          try {
            settings.record->put_pending(*row);
          } catch (const RecordError&) {
            // Costs the proof of this file after a crash only; the record says why once.
          }
        };
        // The stamp rewrote the file: the content hash is the new bytes'.
        if (auto stamped = set_photo_exif(logger, file.path, plan.stamp_date, before_replace)) {
          file.sha256 = std::move(*stamped);
        }
        (void)record_stamp(file.path, file.version->size, plan.stamp_date);
        // The stamp rewrote the file; the times it had from the download go back.
        set_utime(file.path, plan.created);
      }
    }
    if (!settings.dry_run) {
      // Its times are part of what the download record will say about the
      // file, so they reach the disk before any row does.
      try {
        fsync_file(file.path);
      } catch (const fs::filesystem_error& error) {
        logger.error("Could not flush {} to disk: {}", file.path, error.code().message());
        file.result = VersionResult::FAILED;
        return;
      }
    }
    // A dry run wrote nothing: its "[DRY RUN] Would download" line was the file's line.
    if (!settings.dry_run) {
      std::string store;
      logger.info("Downloaded {}", shortened(file.path, store));
    }
  }
  // Print-only mode only names files; it leaves the tree untouched.
  // A file still to be moved is not at its path: its sidecar comes with it.
  if (settings.xmp_sidecar && !file.live_photo && !settings.only_print_filenames &&
      file.state != VersionState::TO_MOVE) {
    std::error_code ignored;
    if (fs::is_directory(fs::path(file.path).parent_path(), ignored)) {
      generate_xmp_file(logger, file.path, photo.asset_record(), settings.dry_run);
    }
  }
}

void execute_plan(Logger& logger, const DownloaderSettings& settings, const VersionFetch& fetch, Counter& counter,
                  const PhotoAsset& photo, AssetPlan& plan) {
  const LinePrinter print = settings.print ? settings.print : standard_line_printer();
  if (plan.record_error) {
    report_record_error(*plan.record_error, photo, print);
    return;
  }
  move_planned_files(logger, settings, plan);
  for (PlannedVersion& file : plan.versions) {
    std::optional<bool> fetched;
    if (begin_version(logger, settings, plan, file, counter, print)) {
      fetched = fetch(photo, file.path, *file.version, file.size);
    }
    end_version(logger, settings, photo, plan, file, fetched);
  }
}

AssetPlan download_builder(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                           Counter& counter, const PhotoAsset& photo) {
  const VersionFetch fetch = [&](const PhotoAsset& asset, const std::string& download_path,
                                 const AssetVersion& version, const VersionSize& size) {
    return download_media(logger, settings.dry_run, icloud, asset, download_path, version, size,
                          settings.filename_builder);
  };
  AssetPlan plan = plan_asset(logger, settings, photo);
  execute_plan(logger, settings, fetch, counter, photo, plan);
  return plan;
}

Downloader build_downloader(Logger& logger, const GlobalConfig& global, const UserConfig& user,
                            LpFilenameGenerator lp_filename_generator, FilenameBuilder filename_builder) {
  if (!user.directory) {
    return [](TrelvaneService&, Counter&, const PhotoAsset&) { return AssetPlan{}; };
  }
  return [&logger, settings = downloader_settings(global, user, std::move(lp_filename_generator),
                                                  std::move(filename_builder))](
             TrelvaneService& icloud, Counter& counter, const PhotoAsset& photo) {
    return download_builder(logger, settings, icloud, counter, photo);
  };
}

std::string truncate_middle(std::string_view text, long long length) {
  // No longer in bytes than allowed is no longer in characters: most paths.
  if (length >= 0 && text.size() <= static_cast<std::size_t>(length)) return std::string(text);
  // Character boundaries, so that a name is never cut inside a UTF-8 sequence;
  // a byte that is not valid UTF-8 counts as one character.
  std::vector<std::size_t> starts;
  for (std::size_t pos = 0; pos < text.size();) {
    starts.push_back(pos);
    auto decoded = functional::detail::decode_utf8(text, pos);
    pos += decoded ? decoded->second : 1;
  }
  const auto count = static_cast<long long>(starts.size());
  if (count <= length) return std::string(text);
  if (length < 0) throw functional::ValueError("n must be greater than or equal to 1");
  if (length <= 3) return std::string("...").substr(0, static_cast<std::size_t>(length));
  long long end = length / 2 - 2;
  const long long start = length - end - 4;
  end = std::max(end, 1LL);
  std::string result(text.substr(0, starts[static_cast<std::size_t>(start)]));
  result += "...";
  result += text.substr(starts[static_cast<std::size_t>(count - end)]);
  return result;
}

}  // namespace zelnor

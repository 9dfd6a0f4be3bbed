/*
 * Runs one account from sign-in to the last album and turns the outcome into a status, 0 or 1.
 * core_single_run loops over attempts: each signs in, then hands the service to an AlbumPass,
 * which either prints a listing or walks the albums asset by asset through filter, download and
 * deletion. Exceptions from either stage come back to the loop, which ends the run, starts a new
 * attempt or passes them on. The shared status record carries counts and messages out to the web
 * page and the cancel request in.
 */
#include "app/sync/account_run.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/auth/authentication.h"
#include "app/auth/password_sources.h"
#include "app/cli/progress_bar.h"
#include "app/cli/terminal.h"
#include "app/sync/asset_download.h"
#include "app/sync/asset_filter.h"
#include "app/sync/autodelete.h"
#include "app/sync/cloud_delete.h"
#include "app/sync/counter.h"
#include "app/sync/paths.h"
#include "app/web/status.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/naming.h"
#include "client/photos.h"
#include "client/service.h"
#include "client/session.h"

namespace zelnor {
namespace {

using nlohmann::ordered_json;

// How an attempt ended when it did not return a status.
enum class AttemptFailure { RETRY, FAIL };

bool has_webui_password(const GlobalConfig& global) {
  for (PasswordProvider provider : global.password_providers) {
    if (provider == PasswordProvider::WEBUI) return true;
  }
  return false;
}

// Keeps the order of the providers while replacing each enumerator with its text.
PasswordProvidersByName by_name(const PasswordProviders& providers) {
  PasswordProvidersByName named;
  for (const auto& [provider, source] : providers) named.emplace_back(enum_value(provider), source);
  return named;
}

std::optional<std::string> client_id_from_environment() {
  const char* value = std::getenv("CLIENT_ID");
  // Building a std::string from a null pointer is undefined, so an unset variable becomes nullopt.
  // A variable set to nothing still gives an empty string.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += separator;
    joined += parts[i];
  }
  return joined;
}

// Everything an attempt does after sign-in; returns the account's status.
class AlbumPass {
 public:
  // Keeps references to all arguments, so they must outlive the pass. The filename builder is made
  // once here from the user's settings and then serves downloads' deletions and the final
  // autodelete alike.
  AlbumPass(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global, const UserConfig& user,
            const Passer& passer, const Downloader& downloader, const LpFilenameGenerator& lp_filename_generator)
      : logger_(logger),
        status_exchange_(status_exchange),
        global_(global),
        user_(user),
        passer_(passer),
        downloader_(downloader),
        lp_filename_generator_(lp_filename_generator),
        filename_builder_(create_filename_builder(user.file_match_policy,
                                                  build_filename_cleaner(user.keep_unicode_in_filenames))),
        print_(standard_line_printer()) {}

  // The modes are tested in order and the first one set wins: sign-in only, list libraries, list
  // albums, then the download itself. An unknown library or album name returns 1 before any asset
  // is touched.
  int run(TrelvaneService& icloud) {
    if (user_.auth_only) {
      logger_.info("Authentication completed successfully");
      return 0;
    }
    PhotosService& photos = icloud.photos();
    if (user_.list_libraries) {
      // The set sorts the names and prints a name found among both private and shared libraries
      // once.
      std::set<std::string> names;
      for (const auto& [name, library] : photos.private_libraries()) names.insert(name);
      for (const auto& [name, library] : photos.shared_libraries()) names.insert(name);
      if (names.empty()) print_("");
      for (const auto& name : names) print_(name);
      return 0;
    }

    // Holds a copy of the library found, and must live as long as the reference bound to it below.
    // Without a name, that reference is the photos service itself.
    std::optional<PhotoLibrary> named_library;
    if (!user_.library.empty()) {
      const PhotoLibrary* found = photos.private_libraries().find(user_.library);
      // Private libraries are searched first, so a name present in both groups means the private
      // one.
      if (found == nullptr) found = photos.shared_libraries().find(user_.library);
      if (found == nullptr) {
        logger_.error("Unknown library: {}", user_.library);
        return 1;
      }
      named_library = *found;
    }
    PhotoLibrary& library = named_library ? *named_library : photos;

    if (user_.list_albums) {
      print_("Albums:");
      for (const auto& [name, album] : library.albums()) print_(name);
      return 0;
    }

    const std::string download_root = normalise_path(user_.directory.value_or(""));
    logger_.debug("Looking up all {}{}...", photo_video_phrase(user_), album_phrase(user_));

    std::vector<PhotoAlbum> albums;
    if (user_.albums.empty()) {
      albums.push_back(library.all());
    } else {
      // find() gives a pointer into this map, which ends with the block, so each album is copied
      // into the outer vector. All names are resolved before the first walk starts.
      const AlbumMap available = library.albums();
      for (const auto& name : user_.albums) {
        const PhotoAlbum* album = available.find(name);
        if (album == nullptr) {
          logger_.error("Unknown album: {}", name);
          return 1;
        }
        albums.push_back(*album);
      }
    }

    long long total = 0;
    for (PhotoAlbum& album : albums) total += album.length();

    const bool bars_hidden = progress_bars_suppressed(global_, is_terminal(STDOUT_FILENO));
    for (PhotoAlbum& album : albums) {
      walk_album(icloud, library, album, total, download_root, bars_hidden);
      if (global_.only_print_filenames) return 0;
      Progress& progress = status_exchange_.get_progress();
      // The cancel flag has to be read before reset() below clears it. The message outlasts that
      // reset.
      const std::string message = progress.cancel()
                                      ? std::string("Iteration was cancelled")
                                      : fmt::format("All {} have been downloaded", photo_video_phrase(user_));
      logger_.info("{}", message);
      progress.set_photos_last_message(message);
      progress.reset();
    }

    // Runs after the loop, so every chosen album has been walked by then.
    if (user_.auto_delete) {
      autodelete_photos(logger_, user_.dry_run, library, user_.folder_structure, download_root, user_.sizes,
                        lp_filename_generator_, user_.align_raw, filename_builder_);
    }
    return 0;
  }

 private:
  void walk_album(TrelvaneService& icloud, PhotoLibrary& library, PhotoAlbum& album, long long total,
                  const std::string& download_root, bool bars_hidden) {
    // The later setting wins: with a total of 500 and recent at 20 the count is 20, and with
    // until_found it is absent, because the stopping point can't be known ahead. The count serves
    // the bar, the message and the percentage only; recent still limits the loop.
    std::optional<long long> count = total;
    if (user_.recent) count = *user_.recent;
    if (user_.until_found) count.reset();

    ProgressBar bar("", count.value_or(0), !bars_hidden);
    bar.show_rates("assets");
    logger_.info("{}", downloading_message(user_, count, download_root));

    Counter consecutive_files_found(0);
    Progress& progress = status_exchange_.get_progress();
    // An absent count is passed as 0, which keeps the percentage at 0 for the whole walk.
    progress.set_photos_count(count.value_or(0));
    long long photos_counter = 0;
    // Taken once, so all assets of the album are aged against the same moment, even in a walk of
    // many hours.
    const DateTime now = local_now();

    functional::Seq<PhotoAsset> walk = album.photos();
    // The limit is tested before next(), so no asset is requested beyond it, and a recent of 0
    // requests none.
    while (!user_.recent || photos_counter < *user_.recent) {
      std::optional<PhotoAsset> photo = walk.next();
      if (!photo) break;
      // Tested once an asset is in hand, before it is handled: with until_found at 3, the asset
      // after the third consecutive one ends the walk untouched. If the listing ends first,
      // nothing is logged.
      if (should_break(consecutive_files_found, user_.until_found)) {
        logger_.info("Found {} consecutive previously downloaded photos. Exiting", *user_.until_found);
        break;
      }
      const bool passed = passer_(*photo);
      // The order of the && matters: an asset the filter rejects is not downloaded, and to_delete
      // then stays false for it as well.
      const bool downloaded = passed && downloader_(icloud, consecutive_files_found, *photo).downloaded();
      bool to_delete = downloaded && user_.delete_after_download;
      // The age rule covers any asset that passed the filter, downloaded now or not. It is skipped
      // when the download already decided on deletion.
      if (passed && user_.keep_icloud_recent_days) {
        to_delete = to_delete || keeps_no_longer(*photo, now);
      }
      if (to_delete) {
        // A dry run leaves the listing as it is, so the offset must not move. The same holds when
        // delete_photo returns false.
        if (user_.dry_run) {
          delete_photo_dry_run(logger_, library, *photo, filename_builder_);
        } else {
          // A deleted asset leaves the listing: the next page starts one earlier.
          if (delete_photo(logger_, library, *photo, filename_builder_)) album.increment_offset(-1);
        }
      }
      // Counts each asset handled, including those the filter rejected, so these use up the recent
      // limit too.
      progress.set_photos_counter(++photos_counter);
      bar.advance();
      // Tested after the asset is finished, so a cancel does not cut off its download or deletion
      // halfway.
      if (progress.cancel()) break;
    }
  }

  // Whether the asset is old enough to go under --keep-icloud-recent-days.
  bool keeps_no_longer(const PhotoAsset& photo, const DateTime& now) {
    // Age is counted in whole elapsed days, rounded down. With 2 days to keep, an asset 47 hours
    // old has age 1 and stays, and one 48 hours old has age 2 and may go. A creation time in the
    // future gives a negative age.
    const DateTime created = photo.created();
    const auto age_days =
        std::chrono::floor<std::chrono::days>(now.instant - created.instant).count();
    // Reads the optional unchecked, so callers must test that the setting is present, as
    // walk_album does.
    const long long keep_days = *user_.keep_icloud_recent_days;
    logger_.debug("Created date: {}", datetime_text(created));
    logger_.debug("Keep iCloud recent days: {}", keep_days);
    logger_.debug("Age days: {}", age_days);
    if (age_days < keep_days) {
      logger_.debug("Skipping deletion of {} as it is within the keep_icloud_recent_days period ({} days old)",
                    filename_builder_(photo), age_days);
      return false;
    }
    return true;
  }

  Logger& logger_;
  StatusExchange& status_exchange_;
  const GlobalConfig& global_;
  const UserConfig& user_;
  const Passer& passer_;
  const Downloader& downloader_;
  const LpFilenameGenerator& lp_filename_generator_;
  FilenameBuilder filename_builder_;
  LinePrinter print_;
};

}  // namespace

void dump_responses(const std::function<void(std::string_view)>& write,
                    const std::vector<nlohmann::ordered_json>& records) {
  // Bodies and headers are the service's bytes, which need not be UTF-8
  // (a Latin-1 error page): those are written with replacement characters.
  for (const auto& record : records) {
    // Passes one text per record, indented by two spaces. The third argument escapes non-ASCII
    // characters, so the output is plain ASCII. With the default handler, dump() would throw on
    // invalid UTF-8 and hide the failure being reported.
    write(record.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace));
  }
}

// Without a limit the walk is not stopped here. A limit of 0 is met at once, since the counter
// starts at 0.
bool should_break(const Counter& counter, const std::optional<long long>& until_found) {
  return until_found.has_value() && counter.value() >= *until_found;
}

std::string photo_video_phrase(const UserConfig& user) {
  if (user.skip_videos) return "photos";
  if (user.skip_photos) return "videos";
  return "photos and videos";
}

// The leading space belongs to the phrase, so it can follow the media words directly and vanish
// when no album is named: "photos from album Trips" or "photos from albums Trips,Home".
std::string album_phrase(const UserConfig& user) {
  if (user.albums.empty()) return "";
  if (user.albums.size() == 1) return " from album " + user.albums.front();
  return " from albums " + join(user.albums, ",");
}

std::string downloading_message(const UserConfig& user, std::optional<long long> count,
                                const std::string& download_root) {
  std::vector<std::string> sizes;
  for (AssetVersionSize size : user.sizes) sizes.emplace_back(enum_value(size));
  std::string count_text = "???";
  std::string count_phrase = photo_video_phrase(user);
  if (count) {
    count_text = *count == 1 ? "the first" : std::to_string(*count);
    if (user.skip_videos || user.skip_photos) {
      count_phrase = std::string(user.skip_videos ? "photo" : "video") + (*count == 1 ? "" : "s");
    } else {
      count_phrase = *count == 1 ? "photo or video" : "photos and videos";
    }
  }
  return fmt::format("Downloading {} {} {} to {} ...", count_text, join(sizes, ","), count_phrase,
                     download_root);
}

// Each turn of the loop is a complete attempt with a fresh sign-in. A failure in the middle of the
// albums therefore starts the walk again from the first one if a new attempt follows.
int core_single_run(Logger& logger, StatusExchange& status_exchange, const GlobalConfig& global_config,
                    const UserConfig& user_config, const PasswordProviders& password_providers,
                    const Passer& passer, const Downloader& downloader, const Notificator& notificator,
                    const LpFilenameGenerator& lp_filename_generator) {
  const bool webui_password = has_webui_password(global_config);
  const bool webui_code = global_config.mfa_provider == MFAProvider::WEBUI;
  const auto dump = [&logger](const std::vector<ordered_json>& records) {
    dump_responses([&logger](std::string_view text) { logger.debug("{}", text); }, records);
  };
  // The web page can show a failure and take a new password or code.
  const auto publish = [&](const std::string& text) { return update_auth_error_in_webui(status_exchange, text); };
  // A failure of the service: with a web source, the page shows it and a new
  // attempt starts once the page accepted it.
  const auto shown_for_new_answer = [&](const std::exception& error, const std::vector<ordered_json>& records) {
    logger.info("{}", error.what());
    dump(records);
    // Without a web source, publish is not called and the result is false, which makes the
    // handlers below return 1.
    return (webui_password || webui_code) && publish(error.what());
  };

  while (true) {
    // Declared inside the loop, so a report shows only the current attempt, and outside the try,
    // so the handlers can read it. It also outlives the service, whose observer writes to it.
    std::vector<ordered_json> captured_responses;
    try {
      std::unique_ptr<TrelvaneService> icloud = authenticator(
          logger, global_config.domain, by_name(password_providers), global_config.mfa_provider,
          status_exchange, user_config.username, notificator,
          [&captured_responses](const ordered_json& record) { captured_responses.push_back(record); },
          user_config.cookie_directory, client_id_from_environment());
      // Only the exchanges of sign-in are kept for a failure report.
      icloud->set_response_observer({});
      AlbumPass pass(logger, status_exchange, global_config, user_config, passer, downloader,
                     lp_filename_generator);
      // Returned from within the try, so failures of the pass reach the same handlers as those of
      // sign-in.
      return pass.run(*icloud);
    } catch (const TrelvaneFailedLoginException& error) {
      // Handlers are tried from top to bottom, so a type derived from another one listed here must
      // come before it.
      logger.info("{}", error.what());
      dump(captured_responses);
      // Only a web password source helps here: a web source for codes alone could not supply a new
      // password.
      if (webui_password && publish(error.what())) continue;
      return 1;
    } catch (const TrelvaneFailedMFAException& error) {
      logger.info("{}", error.what());
      dump(captured_responses);
      // The counterpart for codes: without the web page as their source the run ends with 1,
      // otherwise a new attempt starts.
      if (!webui_code) return 1;
      publish(error.what());
      continue;
    } catch (const TrelvaneAPIResponseException& error) {
      // Service not activated is one of these.
      if (shown_for_new_answer(error, captured_responses)) continue;
      return 1;
    } catch (const TrelvaneServiceUnavailableException& error) {
      if (shown_for_new_answer(error, captured_responses)) continue;
      return 1;
    } catch (const TrelvaneConnectionErrorException& error) {
      if (shown_for_new_answer(error, captured_responses)) continue;
      return 1;
    } catch (const HttpTransferError& error) {
      // A broken transfer needs no new answer from a person, so the page is not involved and the
      // next attempt follows directly.
      logger.debug("{}", error.what());
      logger.debug("Retrying...");
      continue;
    } catch (...) {
      // Logs the sign-in exchanges for anything unexpected, then rethrows the same exception
      // object for the caller to handle.
      dump(captured_responses);
      throw;
    }
  }
}

}  // namespace zelnor

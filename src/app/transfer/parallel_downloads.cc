#include "app/transfer/parallel_downloads.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "app/plan/counter.h"
#include "app/plan/file_proof.h"
#include "app/record/download_record.h"
#include "app/transfer/asset_download.h"
#include "app/transfer/download_media.h"
#include "app/transfer/file_move.h"
#include "app/transfer/transfer_connection.h"
#include "client/backoff.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/paths.h"
#include "client/service.h"
#include "functional/string_utils.h"

namespace zelnor {
namespace {

// Assets finished behind a slow one, per transfer in flight, before the walk waits.
constexpr std::size_t MAX_WAITING_ASSETS_PER_TRANSFER = 4;

// New sign-ins one file may ask for before it counts as failed.
constexpr int MAX_SESSION_RENEWALS = 2;

// How often the run thread, waiting for a transfer, looks at the cancel flag.
constexpr std::chrono::milliseconds CANCEL_CHECK_INTERVAL{200};

// Tries of one file in this run: a break resumes it after a pause until then.
constexpr int MAX_TRIES = 5;

// Files in a row given up (after all their refusals, or all their tries) before
// the account's downloads end: the service is throttling the account, or the
// link is down, and asking on would only hammer it.
constexpr int MAX_FILES_GIVEN_UP_IN_ROW = 5;

// Thrown on a worker in place of a sign-in: the run thread signs in once for
// every worker that met the expired session, then hands the file out again.
struct SessionExpired {};

double jitter() {
  thread_local std::mt19937 generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// What one transfer has met so far; its tries run one at a time.
struct TransferTries {
  int breaks = 0;
  int refusals = 0;
  bool noted = false;
  FinishedFile finished;  // once it came whole
};

}  // namespace

PendingFiles::PendingFiles(CaseProbe probe)
    : probe_(probe ? std::move(probe) : CaseProbe([](const std::string& folder) { return folder_ignores_case(folder); })) {}

std::optional<std::string> PendingFiles::key(const std::string& path) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view folder =
      slash == std::string::npos ? std::string_view() : std::string_view(path).substr(0, slash);
  const auto known = folders_.find(folder);
  if (known == folders_.end()) return std::nullopt;
  if (!known->second) return path;
  return path.substr(0, slash + 1) + functional::lower(std::string_view(path).substr(slash + 1));
}

void PendingFiles::add(const std::string& path, PendingFile file) {
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
  if (!folders_.contains(folder)) folders_.emplace(folder, probe_(folder));
  files_[*key(path)] = std::move(file);
}

void PendingFiles::remove(const std::string& path) {
  if (const auto name = key(path)) files_.erase(*name);
}

std::optional<PendingFile> PendingFiles::find(const std::string& path) const {
  if (files_.empty()) return std::nullopt;
  const auto name = key(path);
  if (!name) return std::nullopt;
  const auto found = files_.find(*name);
  if (found == files_.end()) return std::nullopt;
  return found->second;
}

// What the run thread keeps of one transfer; the worker reports through the
// runner's result only.
struct ParallelDownloads::TransferNote {
  std::uint64_t entry = 0;
  std::size_t index = 0;
  std::uint64_t generation = 0;
  int renewals = 0;
  // Written by the worker before its result is handed back, read after.
  std::shared_ptr<TransferTries> tries;
};

ParallelDownloads::ParallelDownloads(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                                     std::size_t parallel, Finish finish)
    : logger_(logger),
      settings_(settings),
      icloud_(icloud),
      finish_(std::move(finish)),
      connections_(parallel),
      snapshot_(snapshot_session(icloud, 0)),
      backoff_unit_(backoff_unit()),
      print_(settings.print ? settings.print : standard_line_printer()),
      runner_(std::make_unique<DownloadRunner>(parallel)) {
  settings_.pending_file = [this](const std::string& path) { return pending_.find(path); };
}

ParallelDownloads::~ParallelDownloads() {
  // Transfers still in flight (an error is on its way up) end before the
  // state they write into goes.
  cancelled_ = true;
  runner_->cancel();
  settle_fetched_files();
  runner_.reset();
}

void ParallelDownloads::settle_fetched_files() noexcept {
  // A file under its final name counts as present in the next run, so the
  // files that came whole get their EXIF date, times and sidecar even while
  // an error is on its way up.
  try {
    while (runner_->outstanding() > 0) take_one();
  } catch (...) {
    // Only what came back is settled.
  }
  for (Entry& entry : entries_) {
    if (!entry.plan) continue;
    for (std::size_t index = 0; index < entry.plan->versions.size(); ++index) {
      if (index >= entry.fetched.size() || !entry.fetched[index].value_or(false)) continue;
      PlannedVersion& file = entry.plan->versions[index];
      try {
        end_version(logger_, settings_, entry.photo, *entry.plan, file, true);
      } catch (const std::exception& error) {
        logger_.error("Could not finish {}: {}", file.path, error.what());
      } catch (...) {
        logger_.error("Could not finish {}", file.path);
      }
    }
  }
  entries_.clear();
}

void ParallelDownloads::stop(std::exception_ptr why) {
  if (!ending_) ending_ = std::move(why);
  cancelled_ = true;
  runner_->cancel();
}

void ParallelDownloads::rethrow_if_ended() const {
  if (ending_) std::rethrow_exception(ending_);
}

void ParallelDownloads::add(Counter& counter, const PhotoAsset& photo) {
  finish_ready();
  // Assets done behind a slow one wait for it; so many and no more.
  while (entries_.size() >= MAX_WAITING_ASSETS_PER_TRANSFER * connections_.size() && runner_->outstanding() > 0) {
    take_one();
    finish_ready();
  }
  // Planned before it takes a place: a record that cannot be read leaves no entry behind.
  AssetPlan planned = plan_asset(logger_, settings_, photo);
  if (planned.record_error) {
    report_record_error(*planned.record_error, photo, print_);
    planned.versions.clear();
  }
  // In walk order, before a later plan looks at the names: a moved file is
  // in place at once (one that changed meanwhile is fetched instead).
  move_planned_files(logger_, settings_, planned);
  const bool fetches = std::any_of(planned.versions.begin(), planned.versions.end(), [](const PlannedVersion& file) {
    return file.state == VersionState::TO_DOWNLOAD;
  });
  if (!fetches && entries_.empty()) {
    // Nothing to fetch and nothing ahead of it (most assets of a pass over a
    // library on disk): finished in its turn, which is now, without a copy.
    for (PlannedVersion& file : planned.versions) {
      (void)begin_version(logger_, settings_, planned, file, counter, print_);
    }
    ++next_entry_;
    ++first_entry_;
    finish_one(photo, &planned, {});
    return;
  }
  const std::uint64_t id = next_entry_++;
  entries_.push_back(Entry{photo, std::move(planned), {}, 0});
  Entry& entry = entries_.back();
  AssetPlan& plan = *entry.plan;
  entry.fetched.resize(plan.versions.size());
  for (std::size_t index = 0; index < plan.versions.size(); ++index) {
    PlannedVersion& file = plan.versions[index];
    if (!begin_version(logger_, settings_, plan, file, counter, print_)) continue;
    // Seen as present by the plans that follow, as a written file would be.
    pending_.add(file.path, PendingFile{plan.asset_name, file.version->checksum.str()});
    if (cancelled_) continue;
    // One transfer per file: the runner never holds more than it has room for.
    while (!runner_->can_run_more()) take_one();
    ++entries_[id - first_entry_].waiting;
    start_transfer(id, index, 0);
  }
  finish_ready();
}

void ParallelDownloads::skip(const PhotoAsset& photo) {
  entries_.push_back(Entry{photo, std::nullopt, {}, 0});
  ++next_entry_;
  finish_ready();
}

void ParallelDownloads::drain() {
  while (runner_->outstanding() > 0) take_one();
  finish_ready();
}

void ParallelDownloads::cancel() {
  cancelled_ = true;
  runner_->cancel();
}

void ParallelDownloads::start_transfer(std::uint64_t entry_id, std::size_t index, int renewals) {
  const std::uint64_t transfer_id = next_transfer_++;
  auto note = std::make_shared<TransferNote>();
  note->entry = entry_id;
  note->index = index;
  note->generation = snapshot_->generation;
  note->renewals = renewals;
  auto tries = std::make_shared<TransferTries>();
  note->tries = tries;
  notes_[transfer_id] = note;

  const Entry& entry = entries_[entry_id - first_entry_];
  const PlannedVersion& file = entry.plan->versions[index];
  // The worker gets copies: nothing it reads is written by the run thread.
  auto photo = std::make_shared<const PhotoAsset>(entry.photo);
  // Made durable by the worker just before the rename: a crash after it costs no proof.
  BeforeRename before_rename;
  if (settings_.record != nullptr) {
    if (auto row = pending_row(settings_, *entry.plan, file)) {
      before_rename = [record = settings_.record, row = std::move(*row)](const FinishedFile& finished) {
        RecordedFile pending = row;
        pending.stamp.length = static_cast<std::int64_t>(finished.length);
        pending.sha256 = finished.sha256;
        try {
          record->put_pending(pending);
        } catch (const RecordFull& full) {
          // The file waits in its part until there is room for its proof.
          throw DownloadIoError(std::string("The download record is full: ") + full.what(), ENOSPC);
        } catch (const RecordError&) {
          // A record that fails costs proof, never the file: it goes in place unrecorded.
        }
      };
    }
  }
  auto work = [this, photo, tries, snapshot = snapshot_, path = file.path, version = *file.version,
               size = file.size, before_rename = std::move(before_rename)](std::size_t worker) -> TransferResult {
    auto& connection = connections_[worker];
    if (!connection) {
      connection = std::make_unique<TransferConnection>(snapshot);
    } else {
      connection->refresh(snapshot);
    }
    const std::string name = std::filesystem::path(path).filename().string();
    const auto show = [&](const std::string& text) {
      tries->noted = !text.empty();
      if (note_) note_(text);
    };
    TransferResult result;
    try {
      const DownloadAttempt attempt =
          try_download(logger_, settings_.dry_run, connection->session(), [] { throw SessionExpired{}; }, *photo,
                       path, version, size, settings_.filename_builder, before_rename);
      switch (attempt.outcome) {
        case DownloadAttempt::Outcome::DONE:
          result.ok = true;
          tries->finished = FinishedFile{attempt.length, attempt.sha256};
          result.resumed = tries->breaks > 0;
          if (tries->noted) show("");
          break;
        case DownloadAttempt::Outcome::FAILED:
          break;
        case DownloadAttempt::Outcome::DISK_FULL:
          result.disk_full = true;
          result.disk_full_reason = attempt.cause;
          break;
        case DownloadAttempt::Outcome::BROKE: {
          const std::string at = bytes_of_total(attempt.received, attempt.total);
          if (++tries->breaks >= MAX_TRIES) {
            logger_.error("Download of {} broke off at {} ({}) on all {} tries; the next run resumes it", path, at,
                          attempt.cause, MAX_TRIES);
            result.broke = true;
            break;
          }
          const auto pause = backoff_pause(tries->breaks, jitter(), backoff_unit_);
          logger_.warning("Download of {} broke off at {} ({}); resuming in {:.1f} s, try {} of {}", path, at,
                          attempt.cause, static_cast<double>(pause.count()) / 1000.0, tries->breaks + 1, MAX_TRIES);
          show(fmt::format("resuming {} at {}, try {} of {}", name, at, tries->breaks + 1, MAX_TRIES));
          result.resume_after = pause;
          break;
        }
      }
    } catch (const SessionExpired&) {
      result.session_expired = true;
    } catch (const TransferRefused& refused) {
      if (++tries->refusals < DownloadRunner::MAX_REFUSALS) {
        show(fmt::format("{} refused for now, asking again, try {} of {}", name, tries->refusals + 1,
                         DownloadRunner::MAX_REFUSALS));
      }
      result.throttled = true;
      result.retry_after = refused.retry_after();
      result.subject = name;
      result.refused_status = refused.status();
    } catch (const std::exception& error) {
      // One file that cannot be fetched costs that file only.
      logger_.error("Could not download {}: {}", path, error.what());
    }
    return result;
  };
  runner_->start(transfer_id, std::move(work));
}

void ParallelDownloads::take_one() {
  std::optional<DownloadRunner::Finished> taken;
  while (!(taken = runner_->wait_for_one_for(CANCEL_CHECK_INTERVAL))) {
    if (!cancelled_ && cancel_check_ && cancel_check_()) cancel();
  }
  const DownloadRunner::Finished& done = *taken;
  const auto found = notes_.find(done.id);
  if (found == notes_.end()) return;
  const std::shared_ptr<TransferNote> note = found->second;
  notes_.erase(found);
  Entry& entry = entries_[note->entry - first_entry_];
  if (done.session_expired && !cancelled_ && note->renewals < MAX_SESSION_RENEWALS) {
    // One new sign-in for every worker that met the expired session, not one each.
    if (note->generation == snapshot_->generation) renew_session();
    start_transfer(note->entry, note->index, note->renewals + 1);
    return;
  }
  const std::string& path = entry.plan->versions[note->index].path;
  if (done.error) logger_.error("Could not download {}: {}", path, *done.error);
  if (done.throttled) {
    logger_.error("Could not download {}. Please try again later.", settings_.filename_builder(entry.photo));
  }
  if (done.disk_full && !disk_full_) {
    // Every later file would meet the same full disk: the pass ends here, with
    // one line (the record's own, when it was the record that had no room).
    disk_full_ = true;
    if (settings_.record == nullptr || !settings_.record->full()) {
      log_disk_error(logger_, path, done.disk_full_reason);
    }
    stop(nullptr);
  }
  if (done.ok) {
    entry.plan->versions[note->index].sha256 = note->tries->finished.sha256;
    refused_in_row_ = 0;
    broken_in_row_ = 0;
    if (done.resumed) ++resumed_files_;
  }
  if (done.throttled && ++refused_in_row_ >= MAX_FILES_GIVEN_UP_IN_ROW) {
    stop(std::make_exception_ptr(
        TrelvaneServiceUnavailableException("Apple iCloud is temporary refusing to serve zelnor")));
  }
  if (done.broke && ++broken_in_row_ >= MAX_FILES_GIVEN_UP_IN_ROW) {
    stop(std::make_exception_ptr(TrelvaneConnectionErrorException(fmt::format(
        "Cannot connect to Apple iCloud service: {} downloads in a row broke off on every try", broken_in_row_))));
  }
  // A file that never started because of a cancel was neither fetched nor failed.
  if (!done.cancelled) entry.fetched[note->index] = done.ok;
  --entry.waiting;
}

void ParallelDownloads::renew_session() {
  icloud_.authenticate();
  snapshot_ = snapshot_session(icloud_, snapshot_->generation + 1);
}

void ParallelDownloads::finish_ready() {
  while (!entries_.empty() && entries_.front().waiting == 0) {
    Entry entry = std::move(entries_.front());
    entries_.pop_front();
    ++first_entry_;
    finish_one(entry.photo, entry.plan ? &*entry.plan : nullptr, entry.fetched);
  }
}

void ParallelDownloads::finish_one(const PhotoAsset& photo, AssetPlan* plan,
                                   const std::vector<std::optional<bool>>& fetched) {
  std::exception_ptr failure;
  if (plan != nullptr) {
    for (std::size_t index = 0; index < plan->versions.size(); ++index) {
      PlannedVersion& file = plan->versions[index];
      try {
        const std::optional<bool> fetched_now = index < fetched.size() ? fetched[index] : std::nullopt;
        if (!failure) end_version(logger_, settings_, photo, *plan, file, fetched_now);
      } catch (...) {
        failure = std::current_exception();
      }
      // Until its EXIF date is in, the file is not yet what a later plan should see.
      if (file.state == VersionState::TO_DOWNLOAD) pending_.remove(file.path);
    }
  }
  finish_(photo, plan, failure);
}

}  // namespace zelnor

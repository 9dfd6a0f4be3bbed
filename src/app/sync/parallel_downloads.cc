#include "app/sync/parallel_downloads.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "app/sync/asset_download.h"
#include "app/sync/counter.h"
#include "app/sync/download_media.h"
#include "app/sync/transfer_connection.h"
#include "client/exceptions.h"
#include "client/log.h"
#include "client/service.h"

namespace zelnor {
namespace {

// Assets finished behind a slow one, per transfer in flight, before the walk waits.
constexpr std::size_t MAX_WAITING_ASSETS_PER_TRANSFER = 4;

// New sign-ins one file may ask for before it counts as failed.
constexpr int MAX_SESSION_RENEWALS = 2;

// Thrown on a worker in place of a sign-in: the run thread signs in once for
// every worker that met the expired session, then hands the file out again.
struct SessionExpired {};

}  // namespace

std::optional<PendingFile> PendingFiles::find(const std::string& path) const {
  const auto found = files_.find(path);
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
};

ParallelDownloads::ParallelDownloads(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                                     std::size_t parallel, Finish finish)
    : logger_(logger),
      settings_(settings),
      icloud_(icloud),
      finish_(std::move(finish)),
      connections_(parallel),
      snapshot_(snapshot_session(icloud, 0)),
      runner_(std::make_unique<DownloadRunner>(parallel)) {
  settings_.pending_file = [this](const std::string& path) { return pending_.find(path); };
}

ParallelDownloads::~ParallelDownloads() {
  // Transfers still in flight (an error is on its way up) end before the
  // state they write into goes.
  runner_->cancel();
  runner_.reset();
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
  const std::uint64_t id = next_entry_++;
  entries_.push_back(Entry{photo, std::move(planned), {}, 0});
  Entry& entry = entries_.back();
  AssetPlan& plan = *entry.plan;
  const LinePrinter print = settings_.print ? settings_.print : standard_line_printer();
  if (plan.record_error) {
    report_record_error(*plan.record_error, photo, print);
    plan.versions.clear();
  }
  entry.fetched.resize(plan.versions.size());
  for (std::size_t index = 0; index < plan.versions.size(); ++index) {
    PlannedVersion& file = plan.versions[index];
    if (!begin_version(logger_, settings_, plan, file, counter, print)) continue;
    // Seen as present by the plans that follow, as a written file would be.
    pending_.add(file.path, PendingFile{plan.asset_name, file.version->checksum});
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
  notes_[transfer_id] = note;

  const Entry& entry = entries_[entry_id - first_entry_];
  const PlannedVersion& file = entry.plan->versions[index];
  // The worker gets copies: nothing it reads is written by the run thread.
  auto photo = std::make_shared<const PhotoAsset>(entry.photo);
  auto work = [this, photo, snapshot = snapshot_, path = file.path, version = *file.version,
               size = file.size](std::size_t worker) -> TransferResult {
    auto& connection = connections_[worker];
    if (!connection) {
      connection = std::make_unique<TransferConnection>(snapshot);
    } else {
      connection->refresh(snapshot);
    }
    try {
      const bool ok = download_media_with(
          logger_, settings_.dry_run, connection->session(), [] { throw SessionExpired{}; }, *photo, path, version,
          size, settings_.filename_builder);
      return TransferResult{ok, false, std::nullopt, false};
    } catch (const SessionExpired&) {
      return TransferResult{false, false, std::nullopt, true};
    } catch (const TransferRefused& refused) {
      return TransferResult{false, true, refused.retry_after(), false};
    } catch (const std::exception& error) {
      // One file that cannot be fetched costs that file only.
      logger_.error("Could not download {}: {}", path, error.what());
      return TransferResult{};
    }
  };
  runner_->start(transfer_id, std::move(work));
}

void ParallelDownloads::take_one() {
  const DownloadRunner::Finished done = runner_->wait_for_one();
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
  if (done.throttled) {
    logger_.error("Could not download {}. Please try again later.", settings_.filename_builder(entry.photo));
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
    std::exception_ptr failure;
    if (entry.plan) {
      for (std::size_t index = 0; index < entry.plan->versions.size(); ++index) {
        PlannedVersion& file = entry.plan->versions[index];
        try {
          if (!failure) end_version(logger_, settings_, entry.photo, *entry.plan, file, entry.fetched[index]);
        } catch (...) {
          failure = std::current_exception();
        }
        // Until its EXIF date is in, the file is not yet what a later plan should see.
        if (file.state == VersionState::TO_DOWNLOAD) pending_.remove(file.path);
      }
    }
    finish_(entry.photo, entry.plan ? &*entry.plan : nullptr, failure);
  }
}

}  // namespace zelnor

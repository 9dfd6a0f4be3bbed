#pragma once

// Carries out asset plans with several version downloads in flight. Deciding
// stays on the run thread and in walk order (plan, names, de-duplication,
// counter, print-only and dry-run output); only the transfers run on the
// runner's workers; each asset comes back, in walk order, once all of its
// transfers have ended.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/plan/asset_plan.h"
#include "app/transfer/download_runner.h"
#include "client/asset.h"

namespace zelnor {

class Counter;
class Logger;
class TransferConnection;
class TrelvaneService;
struct SessionSnapshot;

/// Paths of files being downloaded, with whose each is. The plan counts them
/// as taken, so that a second asset of the same name is told apart exactly as
/// when the first had already been written; never as proof.
/// Two paths are the same file when their folder's file system says so: on
/// a folder that ignores letter case (FAT, exFAT) IMG_0001.JPG and
/// IMG_0001.jpg are one name. Each folder is asked once, when the first file
/// bound for it is added.
class PendingFiles {
 public:
  /// Whether a folder ignores letter case; folder_ignores_case() by default.
  using CaseProbe = std::function<bool(const std::string& folder)>;

  explicit PendingFiles(CaseProbe probe = {});
  void add(const std::string& path, PendingFile file);
  void remove(const std::string& path);
  [[nodiscard]] std::optional<PendingFile> find(const std::string& path) const;

 private:
  // The name as its folder's file system compares it; nothing for a folder
  // not asked yet (no file is on its way there).
  [[nodiscard]] std::optional<std::string> key(const std::string& path) const;

  CaseProbe probe_;
  std::map<std::string, bool, std::less<>> folders_;  // folder: ignores case
  std::map<std::string, PendingFile, std::less<>> files_;
};

/// Used by the run thread only; its workers touch nothing it owns but their
/// own transfer's files.
class ParallelDownloads {
 public:
  /// Called on the run thread for each asset, in walk order, once its files
  /// have all ended: the plan with every result, or nothing for an asset
  /// that was not to be processed; `failure` holds what a step after the
  /// transfers threw (a record value that cannot be read), for the caller to
  /// judge as it judges the same error of a run one file at a time.
  using Finish = std::function<void(const PhotoAsset& photo, AssetPlan* plan, std::exception_ptr failure)>;

  /// `settings` and `icloud` must outlive this object.
  ParallelDownloads(Logger& logger, const DownloaderSettings& settings, TrelvaneService& icloud,
                    std::size_t parallel, Finish finish);
  ~ParallelDownloads();
  ParallelDownloads(const ParallelDownloads&) = delete;
  ParallelDownloads& operator=(const ParallelDownloads&) = delete;

  /// Plans the asset and starts its downloads, after finishing what is done
  /// and waiting for room when the runner is full. The counter moves here, as
  /// in a run one file at a time. When planning throws, nothing is added and
  /// the error reaches the caller.
  void add(Counter& counter, const PhotoAsset& photo);
  /// An asset that was not to be processed: finished in its turn.
  void skip(const PhotoAsset& photo);
  /// Waits for every download and finishes every asset.
  void drain();
  /// Downloads that have not started will not; those in flight end. The
  /// files that never started keep no result (neither downloaded nor failed).
  void cancel();
  /// Nothing more is to be added: the disk is full, or the service kept
  /// refusing or the link kept breaking file after file.
  [[nodiscard]] bool stopped() const { return disk_full_ || ending_ != nullptr; }
  /// The disk (or the quota) filled up; its line has been logged once.
  [[nodiscard]] bool disk_full() const { return disk_full_; }
  /// After drain(): throws what ended the account's downloads (the service
  /// kept refusing: TrelvaneServiceUnavailableException; the link kept
  /// breaking: TrelvaneConnectionErrorException), if anything did.
  void rethrow_if_ended() const;
  /// Files that came whole after at least one resume.
  [[nodiscard]] long long resumed_files() const { return resumed_files_; }
  /// Where retries and resumes are shown (the web page and the bar); called
  /// on worker threads, so it must be thread-safe. Set before the first add().
  void set_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }
  /// Asked on the run thread while it waits for a transfer: true cancels, so
  /// that a cancel is heard even while every transfer waits out a refusal.
  void set_cancel_check(std::function<bool()> cancelled) { cancel_check_ = std::move(cancelled); }

 private:
  struct TransferNote;
  struct Entry {
    PhotoAsset photo;
    std::optional<AssetPlan> plan;  // absent: not to be processed
    std::vector<std::optional<bool>> fetched;  // per planned file: the transfer's answer
    std::size_t waiting = 0;                   // transfers not yet back
  };

  void start_transfer(std::uint64_t entry_id, std::size_t index, int renewals);
  // Ends every transfer and keeps further ones from starting, with `why` for rethrow_if_ended().
  void stop(std::exception_ptr why);
  void settle_fetched_files() noexcept;
  void take_one();
  void finish_ready();
  // Ends the files of one asset in walk order and hands it to finish_; a
  // file past the end of `fetched` was not fetched.
  void finish_one(const PhotoAsset& photo, AssetPlan* plan, const std::vector<std::optional<bool>>& fetched);
  void renew_session();

  Logger& logger_;
  DownloaderSettings settings_;  // the account's, seeing pending_
  TrelvaneService& icloud_;
  Finish finish_;
  PendingFiles pending_;
  std::deque<Entry> entries_;      // walk order; the front finishes first
  std::uint64_t first_entry_ = 0;  // id of entries_.front()
  std::uint64_t next_entry_ = 0;
  std::uint64_t next_transfer_ = 0;
  std::map<std::uint64_t, std::shared_ptr<TransferNote>> notes_;  // by transfer id
  // One per worker, touched only by that worker while the runner lives.
  std::vector<std::unique_ptr<TransferConnection>> connections_;
  std::shared_ptr<const SessionSnapshot> snapshot_;  // handed to each transfer as it starts
  std::chrono::milliseconds backoff_unit_;
  bool cancelled_ = false;
  bool disk_full_ = false;
  std::exception_ptr ending_;
  int refused_in_row_ = 0;  // files given up after refusals, with no file fetched since
  int broken_in_row_ = 0;   // files given up after breaks, with no file fetched since
  long long resumed_files_ = 0;
  std::function<void(const std::string&)> note_;
  std::function<bool()> cancel_check_;
  LinePrinter print_;  // where record errors go
  // Last: it goes first, so workers stop before what they use.
  std::unique_ptr<DownloadRunner> runner_;
};

}  // namespace zelnor

#pragma once

#include <cstddef>

namespace zelnor {

/// One download in flight, from whatever thread moves its bytes: downloads
/// run far below the run and on workers, out of reach of the status record,
/// so they report here and the record that hears transfers (see
/// StatusExchange::hear_transfers) counts the bytes and tells its watcher.
class TransferReport {
 public:
  TransferReport();
  ~TransferReport();
  TransferReport(const TransferReport&) = delete;
  TransferReport& operator=(const TransferReport&) = delete;

  /// Bytes of the body arrived.
  void moved(std::size_t bytes);
};

/// A download waits on purpose (out a refusal, a resume's pause, the
/// throttle); said at least once a second while it does, so that the record
/// that hears transfers tells its watcher the run is alive.
void report_transfer_wait();

/// Downloads in flight in the process now.
long long transfers_in_flight();

}  // namespace zelnor

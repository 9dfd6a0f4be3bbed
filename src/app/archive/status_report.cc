/*
 * Stores how a library's last pass ended and prints what the download record knows, without any
 * request to the network. note_pass() writes a row that last_passes() reads back, and
 * print_status_report() joins those rows with the held files and the result of the last verify.
 * Failures of the record stay inside: note_pass() drops them, and the report turns them into a
 * printed line and the status 1.
 */
#include "app/archive/status_report.h"

#include <filesystem>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app/archive/verify.h"
#include "app/record/download_record.h"
#include "client/datetime.h"
#include "client/log.h"

namespace zelnor {
namespace {

// A time that cannot be turned into a date is shown as its plain number of seconds.
std::string when(std::int64_t seconds) {
  const std::optional<DateTime> time = datetime_from_unix_seconds(static_cast<double>(seconds));
  return time ? datetime_text(*time) : std::to_string(seconds);
}

// Units step by 1000, not 1024: 999 stays "999 bytes", 1500 becomes "1.5 kB" and 2500000 becomes
// "2.5 MB". TB is the last unit, so larger values just grow: 5000 TB prints as "5000.0 TB".
std::string bytes_text(std::int64_t bytes) {
  constexpr const char* UNITS[] = {"bytes", "kB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < std::size(UNITS)) {
    value /= 1000;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} bytes", bytes) : fmt::format("{:.1f} {}", value, UNITS[unit]);
}

// The columns are selected in the order of PassOutcome's fields, because the braces below fill
// them by position. The map sorts the report by zone.
std::map<std::string, PassOutcome> last_passes(DownloadRecord& record) {
  std::map<std::string, PassOutcome> passes;
  RecordStatement read(record.database(),
                       "SELECT zone, started, ended, kind, status, failed, kept_unproven, summary FROM last_passes");
  while (read.step()) {
    PassOutcome pass{read.text(0),
                     read.integer(1),
                     read.integer(2),
                     read.text(3),
                     static_cast<int>(read.integer(4)),
                     read.integer(5),
                     read.integer(6),
                     read.text(7)};
    passes.emplace(pass.zone, std::move(pass));
  }
  return passes;
}

}  // namespace

// The placeholders follow the same order as the columns that last_passes() reads; a new field has
// to be added in both places.
void note_pass(DownloadRecord& record, const PassOutcome& outcome) {
  try {
    RecordStatement write(record.database(),
                          "INSERT OR REPLACE INTO last_passes"
                          " (zone, started, ended, kind, status, failed, kept_unproven, summary)"
                          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    write.bind(1, outcome.zone)
        .bind(2, outcome.started)
        .bind(3, outcome.ended)
        .bind(4, outcome.kind)
        .bind(5, static_cast<std::int64_t>(outcome.status))
        .bind(6, static_cast<std::int64_t>(outcome.failed))
        .bind(7, static_cast<std::int64_t>(outcome.kept_unproven))
        .bind(8, outcome.summary)
        .step();
  } catch (const RecordError&) {
    // The report misses one pass; the files and their proof are untouched.
  }
}

int print_status_report(Logger& logger, const std::string& username, const std::string& record_path, const LinePrinter& print) {
  print(fmt::format("Account {}", username));
  // No record is a normal answer for an account that has not downloaded yet, hence 0. It is
  // settled before the record is opened.
  if (!std::filesystem::exists(record_path)) {
    print(fmt::format("Download record {}: none yet (no pass has downloaded anything for this account)", record_path));
    return 0;
  }
  print(fmt::format("Download record {}", record_path));
  try {
    DownloadRecord record(logger, record_path);
    const std::vector<HeldFiles> held = record.held();
    std::map<std::string, PassOutcome> passes = last_passes(record);
    // Passes may exist without files, for example when the first one failed, so both must be empty
    // for this line. The verify line below is printed all the same.
    if (held.empty() && passes.empty()) print("No files recorded yet");
    for (const HeldFiles& library : held) {
      print(fmt::format("Library {}: {} files, {} held", library.zone, library.files, bytes_text(library.bytes)));
    }
    for (const auto& [zone, pass] : passes) {
      print(fmt::format("Library {}: last pass {} to {}, {}, status {}", zone, when(pass.started), when(pass.ended),
                        pass.kind, pass.status));
      // The ending is dropped for exactly 1: "1 file", but "0 files" and "2 files".
      print(fmt::format("Library {}: {} file{} failed in the last pass", zone, pass.failed, pass.failed == 1 ? "" : "s"));
      print(fmt::format("Library {}: {} photo{} kept in iCloud unproven in the last pass", zone, pass.kept_unproven,
                        pass.kept_unproven == 1 ? "" : "s"));
      print(fmt::format("Library {}: {}", zone, pass.summary));
    }
    if (const std::optional<VerifyTotals> verified = last_verify(record)) {
      print(fmt::format("Last verify: {}, {}", when(verified->ended), verified->summary()));
    } else {
      print("Last verify: never");
    }
    // Lines already printed stay when a later read throws; the caller then gets the partial
    // report, the error line and 1.
    return 0;
  } catch (const RecordLocked&) {
    // A record in use gets a line of its own, as waiting is enough to cure it.
    print(fmt::format("The download record {} is in use by a running zelnor pass; ask again when it has ended",
                      record_path));
    return 1;
  } catch (const RecordError& error) {
    print(fmt::format("Cannot read the download record {}: {}", record_path, error.what()));
    return 1;
  }
}

}  // namespace zelnor

#pragma once

// What the album pass works from, one album at a time, kept in a private
// temporary database rather than in memory: the entries the album should
// hold with their names, the manifest's rows of it and which of them are
// claimed, and the entries the pass removed. An album of a million members
// costs the pass a few batches of memory, whatever its size.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/callbacks.h"

struct sqlite3;

namespace zelnor {

class RecordStatement;

/// One entry an album should hold.
struct Wanted {
  std::int64_t seq = 0;  // its place among the album's entries
  std::string library;   // the library file, absolute
  std::string main;      // for a sidecar, its photo's library file; else `library`
  std::string suffix;    // ".xmp" for a sidecar
  std::string asset;
  std::string base;  // the entry's name before any " (n)"
  bool kept = false;

  [[nodiscard]] std::string name(int n) const;
};

/// Used by the run thread only. Every failure of the database throws
/// RecordError (the album pass stops with one line, as for the manifest).
class WantedEntries {
 public:
  /// Entries handed to a callback at a time.
  static constexpr std::size_t BATCH = 512;

  /// `cleaner`: the account's, for entry names.
  explicit WantedEntries(FilenameCleaner cleaner);
  ~WantedEntries();
  WantedEntries(const WantedEntries&) = delete;
  WantedEntries& operator=(const WantedEntries&) = delete;

  /// Forgets the album before: its entries, names, rows and claims (not
  /// what the pass removed).
  void next_album();

  /// The library file `path` (absolute) of `asset`, and its sidecar when
  /// `sidecar`; false, and nothing added, when the album has it already.
  bool add(const std::string& path, const std::string& asset, bool sidecar);
  /// Entry names are the library file names; names that two files of one
  /// album share get the file's date folder in front ("2024-05-01
  /// IMG_0001.JPG"), which the library tree keeps apart already; whatever
  /// still clashes is numbered in the order of the library paths.
  void name(const std::string& download_root);
  /// The entries in order, BATCH at a time; `each` answers false to stop.
  /// `unkept_only`: those not kept.
  void each(bool unkept_only, const std::function<bool(std::vector<Wanted>&)>& each);
  void keep(std::int64_t seq);

  /// A manifest row of the album.
  void add_row(const std::string& path, const std::string& library);
  /// The first row (by path) that records `library`.
  [[nodiscard]] std::optional<std::string> row_of(const std::string& library);
  /// The rows not claimed, by path, BATCH at a time.
  void each_unclaimed_row(const std::function<void(const std::vector<std::string>&)>& each);

  /// Paths of this album taken: by a row that stays, or by an entry being placed.
  void claim(const std::string& path);
  [[nodiscard]] bool claimed(const std::string& path);

  /// Entries removed by this pass (or, in a dry run, that would be).
  void mark_gone(const std::string& path);
  [[nodiscard]] bool gone(const std::string& path);

 private:
  RecordStatement& statement(int which);
  void wrote();

  FilenameCleaner cleaner_;
  sqlite3* database_ = nullptr;
  std::vector<std::unique_ptr<RecordStatement>> statements_;
  long long uncommitted_ = 0;
  std::int64_t next_seq_ = 0;
};

}  // namespace zelnor

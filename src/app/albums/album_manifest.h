#pragma once

// The record of what the album pass made: every entry and every folder this
// program created below the albums directory, with what identifies each as
// its own. Nothing that is not in it is ever removed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/albums/album_links.h"

namespace zelnor {

/// One entry made in an album folder, or about to be made. An entry is
/// recorded as planned, durably, before it is made, and as made once it is
/// on disk: a pass that ends between the two leaves a row the next pass
/// settles (taken as made when the entry is there and is exactly what would
/// be made, forgotten otherwise), never an entry nobody knows was made here.
struct ManifestEntry {
  std::string path;     // below the albums directory
  std::string album;    // the album's id (AlbumPlace::id)
  std::string asset;    // the asset's record name
  std::string library;  // the library file it refers to, below the download directory
  AlbumLinkKind wanted = AlbumLinkKind::HARD;  // the kind asked for when it was made
  EntryIdentity identity;                       // what was made; nothing yet while planned
  bool planned = false;
  /// For a copy: the hidden name in the same folder it is written under
  /// first, on file systems without unnamed files (chosen anew for each
  /// copy, so that a file found there after a crash is this program's own).
  std::string temporary;

  bool operator==(const ManifestEntry&) const = default;
};

/// One folder made below the albums directory ("" is the albums directory
/// itself). Recorded before it is made, with no identity yet, so that a crash
/// between the two never leaves a folder nobody knows was made here.
struct ManifestFolder {
  std::string path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;

  /// Recorded as about to be made; its identity is not known yet.
  [[nodiscard]] bool planned() const { return device == 0 && inode == 0; }
};

/// Read and written by the run thread only. Changes between begin() and
/// commit() land together; a crash loses them together, never a part.
class AlbumManifest {
 public:
  virtual ~AlbumManifest() = default;

  /// The entries of one album, by path.
  [[nodiscard]] virtual std::map<std::string, ManifestEntry> album_entries(const std::string& album) = 0;
  /// Calls `each` with every entry of one album, in no order, reading them
  /// as it goes. REQUIRES: `each` changes nothing in the manifest.
  virtual void each_album_entry(const std::string& album, const std::function<void(const ManifestEntry&)>& each) {
    for (const auto& [path, entry] : album_entries(album)) each(entry);
  }
  /// The entry at `path`, of any album.
  [[nodiscard]] virtual std::optional<ManifestEntry> entry_at(const std::string& path) = 0;
  /// The ids of every album that has entries.
  [[nodiscard]] virtual std::vector<std::string> albums() = 0;
  /// Entries planned by a pass that ended before it recorded them as made.
  [[nodiscard]] virtual std::vector<ManifestEntry> planned_entries() = 0;
  /// Adds or replaces the entry at its path.
  virtual void put_entry(const ManifestEntry& entry) = 0;
  virtual void remove_entry(const std::string& path) = 0;

  [[nodiscard]] virtual std::optional<ManifestFolder> folder_at(const std::string& path) = 0;
  /// Every folder recorded.
  [[nodiscard]] virtual std::vector<ManifestFolder> folders() = 0;
  virtual void put_folder(const ManifestFolder& folder) = 0;
  virtual void remove_folder(const std::string& path) = 0;

  /// Forgets every entry and folder that is not `root` or below it (an
  /// earlier pass's under another download folder); answers how many.
  virtual long long forget_outside(const std::string& root) = 0;

  /// `durable`: the commit that ends this transaction is on disk when it
  /// returns, even through a power cut (for rows that must exist before
  /// what they record is made).
  virtual void begin(bool durable = false) = 0;
  virtual void commit() = 0;
  /// Drops the changes since begin(), if a transaction is open.
  virtual void rollback() = 0;
};

/// A manifest held in memory, for tests and for a run that has no record.
class MemoryAlbumManifest final : public AlbumManifest {
 public:
  std::map<std::string, ManifestEntry> album_entries(const std::string& album) override;
  std::optional<ManifestEntry> entry_at(const std::string& path) override;
  std::vector<std::string> albums() override;
  std::vector<ManifestEntry> planned_entries() override;
  void put_entry(const ManifestEntry& entry) override { entries_[entry.path] = entry; }
  void remove_entry(const std::string& path) override { entries_.erase(path); }
  std::optional<ManifestFolder> folder_at(const std::string& path) override;
  std::vector<ManifestFolder> folders() override;
  void put_folder(const ManifestFolder& folder) override { folders_[folder.path] = folder; }
  void remove_folder(const std::string& path) override { folders_.erase(path); }
  long long forget_outside(const std::string& root) override;
  void begin(bool /*durable*/) override {}
  void commit() override {}
  void rollback() override {}

  [[nodiscard]] const std::map<std::string, ManifestEntry>& entries() const { return entries_; }
  [[nodiscard]] const std::map<std::string, ManifestFolder>& folders() const { return folders_; }

 private:
  std::map<std::string, ManifestEntry> entries_;
  std::map<std::string, ManifestFolder> folders_;
};

}  // namespace zelnor

struct sqlite3;

namespace zelnor {

class DownloadRecord;
class Logger;

/// The account's manifest: tables of its download record, so that one
/// connection and one writer hold both. A manifest that an earlier version
/// kept beside the session file ("<session>.albums.sqlite") is taken over
/// first, in one transaction, and its file removed; one that cannot be read
/// is moved aside with a warning (a lost manifest removes nothing). Without
/// a record the manifest lives in memory for this pass. Throws RecordError
/// only for a full disk: then no album entry may be made in this pass.
std::unique_ptr<AlbumManifest> open_album_manifest(Logger& logger, DownloadRecord* record,
                                                   const std::filesystem::path& session_path);

/// The manifest kept in tables of an open SQLite database (the account's
/// download record, whose schema makes them; the columns of planned entries
/// and of content hashes are added here on first use). Statements are
/// prepared once. Throws RecordError with SQLite's message when a statement
/// fails.
class SqliteAlbumManifest final : public AlbumManifest {
 public:
  /// REQUIRES: `db` outlives this object and holds the tables.
  explicit SqliteAlbumManifest(sqlite3* db);
  ~SqliteAlbumManifest() override;
  SqliteAlbumManifest(const SqliteAlbumManifest&) = delete;
  SqliteAlbumManifest& operator=(const SqliteAlbumManifest&) = delete;

  std::map<std::string, ManifestEntry> album_entries(const std::string& album) override;
  void each_album_entry(const std::string& album, const std::function<void(const ManifestEntry&)>& each) override;
  std::optional<ManifestEntry> entry_at(const std::string& path) override;
  std::vector<std::string> albums() override;
  std::vector<ManifestEntry> planned_entries() override;
  void put_entry(const ManifestEntry& entry) override;
  void remove_entry(const std::string& path) override;
  std::optional<ManifestFolder> folder_at(const std::string& path) override;
  std::vector<ManifestFolder> folders() override;
  void put_folder(const ManifestFolder& folder) override;
  void remove_folder(const std::string& path) override;
  long long forget_outside(const std::string& root) override;
  void begin(bool durable) override;
  void commit() override;
  void rollback() override;

  /// Whether the last failure was a full disk (or a full quota).
  [[nodiscard]] static bool disk_full(sqlite3* db);

 private:
  struct Statements;
  sqlite3* db_;
  std::unique_ptr<Statements> statements_;
  int restore_synchronous_ = -1;  // the setting a durable commit put aside
};

}  // namespace zelnor

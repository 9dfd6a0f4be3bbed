#pragma once

// Making one album entry (a hard link, a relative symbolic link or a copy of
// a library file) in a folder held open, and telling later whether an entry
// is still the one made. Every call names the entry by its held folder and
// its name in it, so no link in the folders above is ever followed.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelnor {

/// How an album entry refers to its library file.
enum class AlbumLinkKind { HARD = 0, SYMBOLIC = 1, COPY = 2 };

/// The kind named by an --album-links value ("hard", "symbolic", "copy");
/// HARD for anything else.
AlbumLinkKind album_link_kind(std::string_view value);

/// What identifies an entry as the one this program made.
struct EntryIdentity {
  AlbumLinkKind kind = AlbumLinkKind::HARD;
  /// The file made (hard links and copies).
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// The inode's birth time in nanoseconds, 0 where the file system keeps
  /// none: a freed inode number used again is born again.
  std::int64_t born = 0;
  std::string target;  // symbolic links only
  std::string sha256;  // copies only: the bytes made, in hex; "" in rows of earlier versions

  bool operator==(const EntryIdentity&) const = default;
};

/// Where an entry is: a folder held open, the entry's name in it, and its
/// whole path (for messages, and the relative target of a symbolic link).
struct EntryAt {
  int folder = -1;
  std::string name;
  std::string path;
};

/// The outcome of making one entry.
struct MadeEntry {
  EntryIdentity identity;
  /// A hard link was refused (EXDEV, EPERM, EMLINK) and a symbolic link made instead.
  bool fell_back = false;
  std::error_code refusal;  // why, when it fell back
};

/// The target a relative symbolic link at `entry` needs to reach `library_file`.
std::string relative_target(const std::string& library_file, const std::string& entry);

/// Makes the entry `at` (which must not exist: EEXIST otherwise, whatever
/// takes the name first) refer to `library_file`: a hard link (a relative
/// symbolic link where the file system refuses one), a relative symbolic
/// link, or a copy (a reflink where the file system shares blocks, else the
/// bytes). A copy is flushed to disk before it gets its name, so it appears
/// whole or not at all; where the file system has no unnamed files it is
/// written under `temporary` in the same folder first, a name the caller
/// recorded beforehand. The caller flushes the folder. Answers the error of
/// the file system otherwise; a copy leaves nothing behind when it fails.
std::optional<MadeEntry> make_entry(AlbumLinkKind kind, const std::string& library_file, const EntryAt& at,
                                    const std::string& temporary, std::error_code& error);

/// Whether the entry looks as it did when recorded (the same kind, and the
/// same file or target): enough to keep it, no proof to remove it.
[[nodiscard]] bool entry_unchanged(const EntryAt& at, const EntryIdentity& recorded);

/// Whether the entry is proven to be the one recorded, so that removing it
/// takes nothing of anyone else's: a symbolic link with the recorded target;
/// a hard link to the recorded inode while `library_file` is that inode too,
/// or while it is the inode born when the link was made; a copy whose bytes
/// hash to the recorded SHA-256 (a row without one: to the library file's).
/// An in-place edit, a replacement, or an inode used again is never proven.
[[nodiscard]] bool entry_proven(const EntryAt& at, const EntryIdentity& recorded, const std::string& library_file);

/// Whether the entry on disk is exactly what make_entry would make for
/// `library_file` under `kind` (the same inode for a hard link, the same
/// target for a symbolic link, the same bytes for a copy), so that it may be
/// taken as this program's own. Answers its identity then.
std::optional<EntryIdentity> identical_entry(AlbumLinkKind kind, const std::string& library_file, const EntryAt& at);

/// The birth time of the inode of the entry `at` (not followed), 0 where the
/// file system keeps none.
[[nodiscard]] std::int64_t birth_time(const EntryAt& at);

/// The SHA-256 of everything readable from `fd`, from its start, in hex.
/// Nothing when a read fails.
std::optional<std::string> sha256_of(int fd);

/// Whether anything (a file, a link, a folder) is named `name` in `folder`.
[[nodiscard]] bool entry_exists(int folder, const std::string& name);

/// Whether anything (a file, a link, a folder) is at `path`.
[[nodiscard]] bool entry_exists(const std::string& path);

}  // namespace zelnor

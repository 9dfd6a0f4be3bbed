#pragma once

// Making one album entry (a hard link, a relative symbolic link or a copy of
// a library file) and telling later whether an entry is still the one made.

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

/// What identifies an entry as the one this program made: the device and
/// inode of a hard link or copy, the target of a symbolic link.
struct EntryIdentity {
  AlbumLinkKind kind = AlbumLinkKind::HARD;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string target;  // symbolic links only

  bool operator==(const EntryIdentity&) const = default;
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

/// Makes `entry` (whose folder exists and which must not exist) refer to
/// `library_file`: a hard link (a relative symbolic link where the file
/// system refuses one), a relative symbolic link, or a copy (a reflink where
/// the file system shares blocks, else the bytes; it appears whole or not at
/// all). Answers the error of the file system otherwise; a copy leaves
/// nothing behind when it fails.
std::optional<MadeEntry> make_entry(AlbumLinkKind kind, const std::string& library_file, const std::string& entry,
                                    std::error_code& error);

/// Whether the entry on disk is still the one recorded: same kind, and the
/// same device and inode, or the same target.
[[nodiscard]] bool entry_matches(const std::string& entry, const EntryIdentity& recorded);

/// Whether the entry on disk is exactly what make_entry would make for
/// `library_file` under `kind` (the same inode for a hard link, the same
/// target for a symbolic link, the same bytes for a copy), so that it may be
/// taken as this program's own. Answers its identity then.
std::optional<EntryIdentity> identical_entry(AlbumLinkKind kind, const std::string& library_file,
                                             const std::string& entry);

/// Whether anything (a file, a link, a folder) is at `path`.
[[nodiscard]] bool entry_exists(const std::string& path);

}  // namespace zelnor

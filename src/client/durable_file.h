#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelnor {

/// Reads the whole file. Throws std::filesystem::filesystem_error when it
/// cannot be opened or read.
std::string read_file_bytes(const std::filesystem::path& path);

/// Replaces the file at `path` with `contents` so that readers, and the disk
/// after a crash, hold either the old or the new file, never a part of it: the
/// bytes go to a temporary file of a name no other writer shares
/// ("<path>.<random tag>.tmp", created exclusively in the same folder and
/// locked by its writer), are flushed to disk, renamed over `path`, and the
/// folder is flushed so the rename itself survives. Two writers of one file,
/// in one process or two, each put a whole file in place. The fixed
/// "<path>.tmp" that older versions wrote through is removed first.
/// `permissions` (when not `unknown`) are given to the new file exactly;
/// otherwise it gets 0666 less the umask. Throws
/// std::filesystem::filesystem_error on failure and then leaves `path` as it
/// was and no temporary file behind (except when only the flush of the folder
/// fails: the new file is then in place).
void replace_file_atomically(const std::filesystem::path& path, std::string_view contents,
                             std::filesystem::perms permissions = std::filesystem::perms::unknown);

/// Removes what interrupted replacements of `path` left beside it: the fixed
/// "<path>.tmp" of older versions, and "<path>.<tag>.tmp" files whose writer
/// is gone (nobody holds them locked and they are some seconds old). One still
/// being written stays. Reads the whole folder: for folders of a few files, or
/// once in a while. Never throws.
void discard_replacement_leftovers(const std::filesystem::path& path);

/// Appends `bytes` to the file at `path` and flushes it to disk before it
/// returns; a file it creates gets mode `permissions` (less the umask) and its
/// folder is flushed too, so the new name survives a crash. Throws
/// std::filesystem::filesystem_error.
void append_durably(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms permissions);

/// Flushes the data of the open file `fd` to disk. Throws
/// std::filesystem::filesystem_error naming `path` when the disk refuses it.
void fsync_descriptor(int fd, const std::filesystem::path& path);

/// Flushes the file at `path` to disk. Throws std::filesystem::filesystem_error.
void fsync_file(const std::filesystem::path& path);

/// Flushes the entries of `folder` (names created, renamed or removed in it)
/// to disk. Throws std::filesystem::filesystem_error.
void fsync_folder(const std::filesystem::path& folder);

/// The folder a file at `path` lives in: "." for a bare name.
std::filesystem::path folder_of_file(const std::filesystem::path& path);

}  // namespace zelnor

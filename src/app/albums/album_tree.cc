/*
 * Turns album and folder records into one relative path per album. Each record first gets a parent
 * directory and a name unique within it, then an album's path is built by climbing from the album
 * to the top. User records claim their names before smart albums do, so the order of those passes
 * decides who gets a number.
 */
#include "app/albums/album_tree.h"

#include <map>
#include <set>
#include <unordered_map>

#include "client/naming.h"

namespace zelnor {
namespace {

// Cut to at most `limit` bytes without splitting a UTF-8 character.
std::string cut_to(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // The byte at `end` is the first one dropped. While it continues a character, the cut moves back
  // to that character's first byte: with a limit of 255 and a three-byte character at 254 to 256,
  // 254 bytes remain.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

constexpr std::string_view ROOT = "";

}  // namespace

std::string safe_entry_name(std::string_view name, const FilenameCleaner& cleaner) {
  std::string cleaned = clean_filename(name);
  for (char& c : cleaned) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '_';
  }
  if (cleaner) cleaned = cleaner(cleaned);
  // The cut comes after the cleaner, which may change the length, and the check for empty and dot
  // names comes last because cleaning can produce them.
  cleaned = cut_to(std::move(cleaned), MAX_NAME_BYTES);
  if (cleaned.empty() || cleaned == "." || cleaned == "..") return "_";
  return cleaned;
}

std::string numbered_name(std::string_view name, int n, bool keep_extension) {
  if (n <= 1) return std::string(name);
  const std::string suffix = " (" + std::to_string(n) + ")";
  std::string stem(name);
  std::string extension;
  if (keep_extension) {
    const std::string whole(name);
    // The marker byte shows where a suffix would go: "IMG.JPG" becomes "IMG", marker, ".JPG", so
    // the split falls at 3.
    const std::string marked = add_suffix_to_filename("\x01", whole);
    const std::size_t at = marked.find('\x01');
    stem = whole.substr(0, at);
    extension = whole.substr(at);
  }
  // Only the stem is shortened. " (2)" and ".JPG" take 8 bytes and leave 247; the test keeps the
  // unsigned subtraction from wrapping.
  const std::size_t room = MAX_NAME_BYTES > suffix.size() + extension.size()
                               ? MAX_NAME_BYTES - suffix.size() - extension.size()
                               : 0;
  return cut_to(std::move(stem), room) + suffix + extension;
}

std::vector<AlbumPlace> album_layout(const std::vector<AlbumRecord>& records,
                                     const std::vector<std::string>& smart_albums, const FilenameCleaner& cleaner) {
  std::unordered_map<std::string, const AlbumRecord*> by_id;
  for (const AlbumRecord& record : records) by_id.emplace(record.record_name, &record);

  // The folder record holding `record`, when its chain of folders ends at
  // the top; a missing, unknown or non-folder parent, or a loop: the top.
  const auto folder_parent = [&](const AlbumRecord& record) -> const AlbumRecord* {
    auto it = by_id.find(record.parent_id);
    if (it == by_id.end() || !it->second->is_folder() || it->second == &record) return nullptr;
    return it->second;
  };
  const auto parent_of = [&](const AlbumRecord& record) -> std::string {
    const AlbumRecord* parent = folder_parent(record);
    if (parent == nullptr) return std::string(ROOT);
    // Starting with the record itself, a folder met twice means the chain never reaches the top. A
    // record merely hanging below a loop goes to the top level too, so the climb in path_of ends.
    std::set<const AlbumRecord*> seen{&record};
    for (const AlbumRecord* step = parent; step != nullptr; step = folder_parent(*step)) {
      if (!seen.insert(step).second) return std::string(ROOT);
    }
    return parent->record_name;
  };

  // Names within each directory, taken in record order.
  std::map<std::string, std::set<std::string>> taken;  // parent id -> names used
  // The insert both tests and reserves a name. Two records called "Trip" become "Trip" and "Trip
  // (2)"; a later one really called "Trip (2)" becomes "Trip (2) (2)".
  const auto claim = [&](const std::string& parent, const std::string& name) {
    std::set<std::string>& used = taken[parent];
    for (int n = 1;; ++n) {
      std::string candidate = numbered_name(name, n, false);
      if (used.insert(candidate).second) return candidate;
    }
  };
  std::unordered_map<std::string, std::pair<std::string, std::string>> placed;  // id -> (parent, name)
  // Folders claim names as well, so an album and a folder of the same name in one directory stay
  // apart.
  for (const AlbumRecord& record : records) {
    const std::string parent = parent_of(record);
    placed.emplace(record.record_name, std::pair(parent, claim(parent, safe_entry_name(record.name, cleaner))));
  }
  const auto path_of = [&](const std::string& id) {
    std::vector<std::string> steps;
    std::string at = id;
    while (!at.empty() && steps.size() <= placed.size()) {
      const auto& [parent, name] = placed.at(at);
      steps.push_back(name);
      at = parent;
    }
    std::string path;
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (!path.empty()) path += '/';
      path += *it;
    }
    return path;
  };

  std::vector<AlbumPlace> places;
  for (const AlbumRecord& record : records) {
    if (record.is_folder()) continue;
    places.push_back({record.record_name, record.name, path_of(record.record_name)});
  }
  std::set<std::string> smart_seen;
  for (const std::string& smart : smart_albums) {
    if (!smart_seen.insert(smart).second) continue;
    places.push_back({std::string(SMART_ALBUM_PREFIX) + smart, smart,
                      claim(std::string(ROOT), safe_entry_name(smart, cleaner))});
  }
  return places;
}

}  // namespace zelnor

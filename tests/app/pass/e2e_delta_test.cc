// A pass that reads the library's changes against one that walks it, from
// the same state: two histories side by side, each with its own stand-in,
// download tree and record, fed the same seeded changes. Whatever the delta
// pass leaves (paths, bytes, file times, links, sidecars, album folders) and
// whatever it deletes in iCloud must be what the walk leaves and deletes.

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "app/pass/background_run.h"
#include "app/pass/e2e_support.h"

namespace zelnor::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t HOUR_MS = 3'600'000;
constexpr int LIBRARY_ASSETS = 240;
constexpr int ABSENT_ASSETS = 40;

// One entry below a folder as a test can compare it across two trees: its
// kind, bytes (or link target), modification time and link count.
struct Entry {
  char kind = '?';
  std::string bytes;
  std::int64_t mtime = 0;
  std::uint64_t links = 0;
  friend bool operator==(const Entry&, const Entry&) = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
  return out << entry.kind << " " << entry.bytes.size() << " bytes, mtime " << entry.mtime << ", " << entry.links
             << " links";
}

std::map<std::string, Entry> entries_below(const fs::path& root) {
  std::map<std::string, Entry> entries;
  if (!fs::exists(root)) return entries;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // What a writer killed in the middle left (a sidecar's "<name>.<tag>.tmp")
    // is no part of what either history holds.
    if (it->path().extension() == ".tmp") continue;
    struct stat info {};
    ::lstat(it->path().c_str(), &info);
    Entry entry;
    // A sidecar's time is when it was written, which no two histories share.
    const bool sidecar = it->path().extension() == ".xmp";
    entry.mtime = S_ISDIR(info.st_mode) || sidecar ? 0 : info.st_mtime;
    entry.links = S_ISDIR(info.st_mode) ? 0 : info.st_nlink;
    if (S_ISLNK(info.st_mode)) {
      entry.kind = 'l';
      entry.bytes = fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(info.st_mode)) {
      entry.kind = 'd';
    } else {
      entry.kind = 'f';
      entry.bytes = read_bytes(it->path());
    }
    entries[fs::relative(it->path(), root).string()] = std::move(entry);
  }
  return entries;
}

// The paths on which two trees differ, each with both sides, for a readable failure.
std::string differences(const std::map<std::string, Entry>& delta, const std::map<std::string, Entry>& walk) {
  std::ostringstream out;
  std::set<std::string> names;
  for (const auto& [name, entry] : delta) names.insert(name);
  for (const auto& [name, entry] : walk) names.insert(name);
  int shown = 0;
  for (const std::string& name : names) {
    const auto a = delta.find(name);
    const auto b = walk.find(name);
    if (a != delta.end() && b != walk.end() && a->second == b->second) continue;
    out << "  " << name << ": delta ";
    if (a == delta.end()) out << "none"; else out << a->second;
    out << " | walk ";
    if (b == walk.end()) out << "none"; else out << b->second;
    out << "\n";
    if (++shown == 20) break;
  }
  return out.str();
}

std::string fmt_id(int i) {
  char id[16];
  std::snprintf(id, sizeof id, "M%03d", i);
  return id;
}

// Where an asset of the library sits in the listing, counted in slots of
// three a day; the absent ones are spread over it.
int place_of(int i) { return i >= LIBRARY_ASSETS ? (i - LIBRARY_ASSETS) * 5 : i; }

// The asset whose name and kind an asset has: itself, or the one it is a twin of.
int source_of(int i) {
  if (i < LIBRARY_ASSETS) return i % 11 == 1 ? i - 1 : i;
  if (i % 3 == 0) return place_of(i);
  if (i % 3 == 1) return source_of(i - 1);
  return i;
}

bool is_video(int i) { return source_of(i) % 7 == 3; }

// The library both histories start from: photos, live photos and videos,
// three a day, with twins (same name, same day, other length), members of
// albums in a folder, some hidden, some in Recently Deleted, and some not
// uploaded yet: among them twins of photos already there, and pairs of twins
// of one length, whose names depend on which the listing has first.
json library(std::uint32_t seed, std::int64_t newest_ms) {
  std::mt19937 random(seed);
  json assets = json::array();
  std::int64_t last_date = 0;
  int last_size = 0;
  for (int i = 0; i < LIBRARY_ASSETS + ABSENT_ASSETS; ++i) {
    const bool absent = i >= LIBRARY_ASSETS;
    const int place = place_of(i);
    const int source = source_of(i);
    std::int64_t date = newest_ms - (place / 3) * DAY_MS - (place % 3) * HOUR_MS;
    int size = 400 + static_cast<int>(random() % 2400);
    if (source != i && !(absent && i % 3 == 1)) {
      date += 60'000;
    } else if (absent && i % 3 == 1) {
      // Half a minute before the twin it arrives with, and of its length.
      date = last_date - 30'000;
      size = last_size;
    }
    last_date = date;
    last_size = size;
    const bool video = is_video(i);
    const bool live = !video && source % 5 == 2;
    const std::string extension = video ? ".MOV" : live ? ".HEIC" : ".JPG";
    const std::string type = video ? "com.apple.quicktime-movie" : live ? "public.heic" : "public.jpeg";
    json versions = {{"original", {{"type", type}, {"size", size}}}};
    if (live) versions["live_original"] = {{"type", "com.apple.quicktime-movie"}, {"size", 500 + random() % 900}};
    json asset = {{"id", fmt_id(i)},
                  {"filename", (video ? "VID_" : "IMG_") + std::to_string(1000 + source) + extension},
                  {"date", date},
                  {"versions", versions}};
    json albums = json::array();
    for (const char* album : {"AL1", "AL2", "AL3", "AL4"}) {
      if (random() % 6 == 0) albums.push_back(album);
    }
    asset["albums"] = albums;
    if (absent) asset["absent"] = true;
    if (!absent && i % 23 == 5) asset["hidden"] = true;
    if (!absent && i % 29 == 7) asset["deleted"] = true;
    if (i % 13 == 4) asset["favorite"] = true;
    assets.push_back(std::move(asset));
  }
  return assets;
}

json albums() {
  return json::array({{{"id", "FOLDER"}, {"name", "Trips"}, {"folder", true}},
                      {{"id", "AL1"}, {"name", "Rome"}, {"parent", "FOLDER"}},
                      {{"id", "AL2"}, {"name", "Paris"}, {"parent", "FOLDER"}},
                      {{"id", "AL3"}, {"name", "Family"}},
                      {{"id", "AL4"}, {"name", "Garden"}}});
}

// What the changes may still do to each asset and album, so that every
// change drawn is one the stand-in takes.
class ChangeMaker {
 public:
  explicit ChangeMaker(std::uint32_t seed) : random_(seed) {
    for (int i = 0; i < LIBRARY_ASSETS + ABSENT_ASSETS; ++i) {
      Asset asset;
      asset.absent = i >= LIBRARY_ASSETS;
      asset.deleted = i < LIBRARY_ASSETS && i % 29 == 7;
      asset.hidden = i < LIBRARY_ASSETS && i % 23 == 5;
      asset.photo = !is_video(i);
      assets_.push_back(asset);
    }
    for (const char* id : {"AL1", "AL2", "AL3", "AL4"}) albums_.push_back({id, false, false});
  }

  // A round of changes of every kind, as {"assets" | "albums", change} in
  // the order made, with at least `arrivals` uploads among them.
  std::vector<std::pair<std::string, json>> round(int changes, int arrivals = 0) {
    std::vector<std::pair<std::string, json>> made;
    for (int n = 0; n < arrivals; ++n) {
      if (auto i = pick([](const Asset& a) { return a.absent; })) {
        assets_[*i].absent = false;
        made.emplace_back("assets", on("arrive", *i));
      }
    }
    while (static_cast<int>(made.size()) < changes) {
      if (auto change = draw()) made.push_back(std::move(*change));
    }
    return made;
  }

 private:
  struct Asset {
    bool absent = false;
    bool purged = false;
    bool deleted = false;
    bool hidden = false;
    bool photo = true;
  };
  struct Album {
    std::string id;
    bool deleted = false;
    bool purged = false;
  };

  template <typename Test>
  std::optional<int> pick(Test test) {
    std::vector<int> candidates;
    for (int i = 0; i < static_cast<int>(assets_.size()); ++i) {
      if (test(assets_[i])) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[random_() % candidates.size()];
  }
  std::optional<std::size_t> pick_album(bool deleted) {
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < albums_.size(); ++i) {
      if (!albums_[i].purged && albums_[i].deleted == deleted) candidates.push_back(i);
    }
    if (candidates.empty()) return std::nullopt;
    return candidates[random_() % candidates.size()];
  }
  static json on(const std::string& op, int asset) { return {{"op", op}, {"assets", {fmt_id(asset)}}}; }
  static bool there(const Asset& a) { return !a.absent && !a.purged; }

  std::optional<std::pair<std::string, json>> draw() {
    const auto asset_change = [](json change) { return std::make_pair(std::string("assets"), std::move(change)); };
    const auto album_change = [](json change) { return std::make_pair(std::string("albums"), std::move(change)); };
    switch (random_() % 13) {
      case 0:
      case 1:
        if (auto i = pick([](const Asset& a) { return a.absent; })) {
          assets_[*i].absent = false;
          // A pair of twins of one length mostly arrives together.
          if (*i % 3 == 0 && *i + 1 < static_cast<int>(assets_.size()) && assets_[*i + 1].absent &&
              random_() % 4 != 0) {
            assets_[*i + 1].absent = false;
            return asset_change({{"op", "arrive"}, {"assets", {fmt_id(*i), fmt_id(*i + 1)}}});
          }
          return asset_change(on("arrive", *i));
        }
        break;
      case 2:
      case 3:
        if (auto i = pick([](const Asset& a) { return there(a) && !a.deleted; })) {
          assets_[*i].deleted = true;
          return asset_change(on("delete", *i));
        }
        break;
      case 4:
        if (auto i = pick([](const Asset& a) { return there(a) && a.deleted; })) {
          assets_[*i].deleted = false;
          return asset_change(on("restore", *i));
        }
        break;
      case 5:
        if (auto i = pick([](const Asset& a) { return there(a) && !a.hidden; })) {
          assets_[*i].hidden = true;
          return asset_change(on("hide", *i));
        }
        break;
      case 6:
        if (auto i = pick([](const Asset& a) { return there(a) && a.hidden; })) {
          assets_[*i].hidden = false;
          return asset_change(on("unhide", *i));
        }
        break;
      case 7:
        if (auto i = pick([](const Asset& a) { return there(a) && a.photo; })) return asset_change(on("edit", *i));
        break;
      case 8:
        // Mostly from Recently Deleted, as on a phone; now and then straight away.
        if (auto i = pick([this](const Asset& a) { return there(a) && (a.deleted || random_() % 8 == 0); })) {
          assets_[*i].purged = true;
          return asset_change(on("purge", *i));
        }
        break;
      case 9:
        if (auto i = pick([](const Asset& a) { return there(a); })) {
          return asset_change(on(random_() % 2 == 0 ? "favorite" : "unfavorite", *i));
        }
        break;
      case 10: {
        const auto album = pick_album(false);
        auto i = pick([](const Asset& a) { return there(a); });
        if (album && i) {
          return album_change({{"op", random_() % 3 == 0 ? "remove" : "add"},
                               {"id", albums_[*album].id},
                               {"assets", {fmt_id(*i)}}});
        }
        break;
      }
      case 11: {
        const std::string id = "NEW" + std::to_string(albums_.size());
        json members = json::array();
        for (int n = 0; n < 3; ++n) {
          if (auto i = pick([](const Asset& a) { return there(a); })) members.push_back(fmt_id(*i));
        }
        albums_.push_back({id, false, false});
        json change = {{"op", "create"}, {"id", id}, {"name", "Album " + id}, {"assets", members}};
        if (random_() % 2 == 0) change["parent"] = "FOLDER";
        return album_change(change);
      }
      case 12: {
        const unsigned kind = random_() % 5;
        if (kind == 0) {
          if (auto album = pick_album(true)) {
            albums_[*album].deleted = false;
            return album_change({{"op", "restore"}, {"id", albums_[*album].id}});
          }
        } else if (auto album = pick_album(false)) {
          const std::string& id = albums_[*album].id;
          if (kind == 1) {
            // Now and then the folder, which moves every album in it, or a
            // name another album has, which numbers one of the two by position.
            const unsigned how = random_() % 4;
            if (how == 0) return album_change({{"op", "rename"}, {"id", "FOLDER"}, {"name", "Trips " + id}});
            return album_change({{"op", "rename"}, {"id", id}, {"name", how == 1 ? "Garden" : "Renamed " + id}});
          }
          if (kind == 2) return album_change({{"op", "move"}, {"id", id}, {"parent", random_() % 2 ? json("FOLDER") : json()}});
          if (kind == 3) {
            albums_[*album].deleted = true;
            return album_change({{"op", "delete"}, {"id", id}});
          }
          albums_[*album].purged = true;
          return album_change({{"op", "purge"}, {"id", id}});
        }
        break;
      }
      default:
        break;
    }
    return std::nullopt;
  }

  std::mt19937 random_;
  std::vector<Asset> assets_;
  std::vector<Album> albums_;
};

// One history: its own stand-in, download tree, record and session.
class History {
 public:
  History(const json& assets, std::string name) : name_(std::move(name)) {
    json scenario = StandinProcess::basic_scenario();
    json& library = scenario["accounts"][0]["libraries"][0];
    library["assets"] = assets;
    library["albums"] = albums();
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
  }

  std::vector<std::string> args(const std::vector<std::string>& options) const {
    std::vector<std::string> args = {"--password-provider", "parameter", "--no-progress-bar", "-u",
                                     "user@example.com", "-p", "password", "--cookie-directory",
                                     cookies_.path().string(), "-d", folder().string()};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  ZelnorResult run(const std::vector<std::string>& options) {
    std::vector<std::pair<std::string, std::string>> env = {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()},
                                                            {"ZELNOR_BACKOFF_UNIT_MS", "10"}};
    if (clock_shift_ != 0s) {
      // The program's wall clock moved on by the shim laid before the C library (tests/shim/fault_shim.c).
      env.emplace_back("ZELNOR_FAULT_CLOCK_SHIFT", std::to_string(clock_shift_.count()));
      env.emplace_back("LD_PRELOAD", (fs::path(ZELNOR_BINARY_DIR) / "zelnor_fault_shim.so").string());
      // The sanitizers' runtime need not be first when the shim is.
      const char* asan = std::getenv("ASAN_OPTIONS");
      env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                           "verify_asan_link_order=0");
    }
    return run_zelnor(args(options), env, work_.path());
  }
  /// The passes from now on run as if `shift` had gone by since the library was made.
  void shift_clock(std::chrono::seconds shift) { clock_shift_ = shift; }
  void apply(const std::vector<std::pair<std::string, json>>& changes) {
    for (const auto& [what, change] : changes) {
      if (what == "assets") {
        standin_->change_assets(change);
      } else {
        standin_->change_albums(change);
      }
    }
  }
  [[nodiscard]] fs::path folder() const { return downloads_.path() / "photos"; }
  [[nodiscard]] std::map<std::string, Entry> tree() const { return entries_below(folder()); }
  [[nodiscard]] std::vector<std::string> cloud_deletions() const {
    std::vector<std::string> names = deleted_by_client(*standin_);
    std::sort(names.begin(), names.end());
    return names;
  }
  StandinProcess& standin() { return *standin_; }
  [[nodiscard]] const fs::path& work() const { return work_.path(); }
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<StandinProcess> standin_;
  TempDir downloads_;
  TempDir cookies_;
  TempDir work_;
  std::chrono::seconds clock_shift_{0};
};

// The summary line of a run's output.
std::string summary_of(const std::string& output) {
  const std::size_t at = output.rfind("INFO     Summary: ");
  if (at == std::string::npos) return "";
  return output.substr(at, output.find('\n', at) - at);
}

std::int64_t newest_photo_ms() {
  // Ten in the morning of a day a week ago, UTC: the days of the library
  // are whole days wherever the test runs, and a keep window of days splits it.
  return (now_ms() / DAY_MS) * DAY_MS - 7 * DAY_MS + 10 * HOUR_MS;
}

class DeltaPassTest : public ::testing::Test {
 protected:
  void start(std::uint32_t seed, std::vector<std::string> options) {
    options_ = std::move(options);
    const json assets = library(seed, newest_photo_ms());
    delta_ = std::make_unique<History>(assets, "delta");
    walk_ = std::make_unique<History>(assets, "walk");
    changes_ = std::make_unique<ChangeMaker>(seed);
    // Both walk first: the delta history keeps the tokens taken before it.
    for (History* history : {delta_.get(), walk_.get()}) {
      const ZelnorResult first = history->run(options_);
      ASSERT_EQ(first.status, 0) << history->name() << "\n" << first.out << first.err;
    }
    expect_same("after the first walk");
  }

  // A round of changes to both histories; the assets it names.
  std::set<std::string> change(int count, int arrivals = 0) {
    const auto made = changes_->round(count, arrivals);
    delta_->apply(made);
    walk_->apply(made);
    std::set<std::string> named;
    for (const auto& [what, made_change] : made) {
      for (const auto& asset : made_change.value("assets", json::array())) named.insert(asset.get<std::string>());
    }
    return named;
  }

  // The delta history's pass as usual (with `delta_extra`), the walk history's with --full-walk.
  ZelnorResult pass_both(const std::string& moment, const std::vector<std::string>& delta_extra = {}) {
    std::vector<std::string> delta_options = options_;
    delta_options.insert(delta_options.end(), delta_extra.begin(), delta_extra.end());
    const ZelnorResult delta = delta_->run(delta_options);
    EXPECT_EQ(delta.status, 0) << moment << "\n" << delta.out << delta.err;
    std::vector<std::string> walk_options = options_;
    walk_options.push_back("--full-walk");
    const ZelnorResult walk = walk_->run(walk_options);

    EXPECT_EQ(walk.status, 0) << moment << "\n" << walk.out << walk.err;
    expect_same(moment);
    return delta;
  }

  void expect_same(const std::string& moment) {
    const auto delta = delta_->tree();
    const auto walk = walk_->tree();
    EXPECT_TRUE(delta == walk) << moment << ": the trees differ\n" << differences(delta, walk);
    EXPECT_EQ(delta_->cloud_deletions(), walk_->cloud_deletions()) << moment;
  }

  std::vector<std::string> options_;
  std::unique_ptr<History> delta_;
  std::unique_ptr<History> walk_;
  std::unique_ptr<ChangeMaker> changes_;
};

const std::vector<std::string> ALBUMS_AND_AUTO_DELETE = {
    "--auto-delete", "--album-folders", "--album-folders-smart", "Favorites", "--xmp-sidecar",
    "--set-exif-datetime", "--size", "original", "--size", "adjusted"};

TEST_F(DeltaPassTest, LeavesWhatAWalkLeavesWithAutoDeleteAndAlbumFolders) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    start(seed, ALBUMS_AND_AUTO_DELETE);
    for (int round = 1; round <= 3; ++round) {
      const std::string moment = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
      change(30);
      const ZelnorResult delta = pass_both(moment);
      EXPECT_EQ(count_lines_with(delta.out, "INFO     Looking for changes since "), 1) << moment << "\n" << delta.out;
      EXPECT_TRUE(summary_of(delta.out).ends_with(" changes read")) << moment << "\n" << delta.out;
    }
    // A few changes at a time: the album folders they touch are mirrored
    // again, the others left as they are, and still all is as after a walk.
    int chosen = 0;
    for (int round = 4; round <= 7; ++round) {
      const std::string moment = "seed " + std::to_string(seed) + ", round " + std::to_string(round);
      change(3);
      const ZelnorResult delta = pass_both(moment, {"--log-level", "debug"});
      chosen += count_lines_with(delta.out, "DEBUG    Album folders: mirroring ") +
                count_lines_with(delta.out, "DEBUG    Album folders: none of ");
    }
    EXPECT_GT(chosen, 0) << "no pass of seed " << seed << " chose the albums to mirror";
    if (HasFailure()) return;
  }
}

TEST_F(DeltaPassTest, LeavesWhatAWalkLeavesWithDeleteAfterDownload) {
  start(4, {"--delete-after-download", "--xmp-sidecar"});
  ASSERT_FALSE(walk_->cloud_deletions().empty());
  for (int round = 1; round <= 3; ++round) {
    change(30);
    const ZelnorResult delta = pass_both("round " + std::to_string(round));
    EXPECT_EQ(count_lines_with(delta.out, "INFO     Looking for changes since "), 1) << delta.out;
  }
}

// A keep window deletes photos as they age, which no change shows: a delta
// pass finds those that aged out of it since in the record, and deletes
// what the walk deletes, changed or not. Once they are gone, a pass with
// nothing changed asks about none of them again.
TEST_F(DeltaPassTest, AKeepWindowDeletesWhatTheWalkDeletesAsPhotosAge) {
  start(5, {"--keep-icloud-recent-days", "12", "--auto-delete", "--album-folders", "--full-walk-every", "0"});
  ASSERT_GT(walk_->cloud_deletions().size(), 0u);
  // The wall clock at three in the morning UTC, `days` after today: far
  // from the hours the photos were taken at, so that none is about to age.
  const std::int64_t today_ms = (now_ms() / DAY_MS) * DAY_MS;
  const auto three_in_the_morning = [today_ms](int days) {
    return std::chrono::seconds((today_ms + days * DAY_MS + 3 * HOUR_MS - now_ms()) / 1000);
  };
  for (int round = 1; round <= 3; ++round) {
    const std::string moment = "round " + std::to_string(round);
    const std::vector<std::string> before = delta_->cloud_deletions();
    const std::set<std::string> changed = change(round == 2 ? 0 : 30);
    // Two days on: two days of photos age out of the window, most of them unchanged.
    for (History* history : {delta_.get(), walk_.get()}) history->shift_clock(three_in_the_morning(2 * round));
    if (round == 2) {
      // Passes that change nothing forget none of the photos the window holds.
      for (const char* harmless : {"--only-print-filenames", "--dry-run"}) {
        std::vector<std::string> options = options_;
        // Print-only mode makes no album folders.
        if (harmless == std::string_view("--only-print-filenames")) std::erase(options, "--album-folders");
        options.emplace_back(harmless);
        const ZelnorResult looked = delta_->run(options);
        ASSERT_EQ(looked.status, 0) << harmless << "\n" << looked.out;
      }
    }
    const ZelnorResult delta = pass_both(moment);
    EXPECT_EQ(count_lines_with(delta.out, "INFO     Looking for changes since "), 1) << moment << "\n" << delta.out;
    std::vector<std::string> aged_out;
    for (const std::string& name : delta_->cloud_deletions()) {
      const std::string id = name.substr(0, name.find('-'));
      if (!changed.contains(id) && std::find(before.begin(), before.end(), name) == before.end()) {
        aged_out.push_back(name);
      }
    }
    EXPECT_FALSE(aged_out.empty()) << moment << ": no unchanged photo aged out of the window\n" << delta.out;
    if (HasFailure()) return;
  }
  // The next pass reads this program's own deletions; the one after finds nothing to ask about.
  pass_both("the deletions read back");
  delta_->standin().clear_requests();
  const ZelnorResult unchanged = delta_->run(options_);
  ASSERT_EQ(unchanged.status, 0) << unchanged.out;
  std::vector<std::string> asked;
  for (const json& request : delta_->standin().requests_to("/database/")) {
    asked.push_back(request["path"].get<std::string>().substr(request["path"].get<std::string>().rfind('/')));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/query", "/database"})) << unchanged.out;
}

// Killed while it reads the changes, while it downloads, and while it mirrors
// the albums, a delta pass kept no new token: the next one reads the same
// changes again and ends where a walk does.
TEST_F(DeltaPassTest, AKilledDeltaPassIsRedoneByTheNext) {
  start(6, ALBUMS_AND_AUTO_DELETE);
  const std::vector<std::pair<std::string, json>> moments = {
      {"Looking for changes since", {{"path", "/changes/zone"}, {"kind", "pace"}, {"delay_ms", 400}}},
      {"INFO     Downloaded ", {{"path", "/content/"}, {"kind", "pace"}, {"delay_ms", 150}}},
      {"Updating ", {{"path", "/records/query"}, {"kind", "pace"}, {"delay_ms", 150}}},
  };
  for (const auto& [marker, pace] : moments) {
    SCOPED_TRACE("killed at " + marker);
    change(30, 4);
    delta_->standin().add_fault(pace);
    {
      BackgroundRun killed(delta_->args(options_), delta_->standin().origin(), delta_->work());
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (killed.output().find(marker) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
      }
      killed.kill_now();
      killed.wait();
      EXPECT_NE(killed.output().find(marker), std::string::npos) << killed.output();
      EXPECT_EQ(killed.output().find("INFO     Summary: "), std::string::npos) << "not killed in time\n"
                                                                           << killed.output();
    }
    delta_->standin().clear_faults();
    pass_both("after the kill at " + marker);
  }
}

// A token the service no longer takes: the pass walks, says why, keeps the
// old token until the walk has a new one, and the pass after reads changes again.
TEST_F(DeltaPassTest, ARefusedTokenWalksAndTheNextPassReadsChangesAgain) {
  start(7, ALBUMS_AND_AUTO_DELETE);
  change(20);
  delta_->standin().change_history({{"op", "expire"}});
  const ZelnorResult refused = pass_both("after the refused token");
  EXPECT_EQ(count_lines_with(refused.out, "INFO     Walking the whole library: the change token was refused ("), 1)
      << refused.out;
  change(20);
  const ZelnorResult next = pass_both("the pass after");
  EXPECT_EQ(count_lines_with(next.out, "INFO     Looking for changes since "), 1) << next.out;
}

// Nothing changed: the indexing check and one question to the database, no
// album listing, no Recently Deleted, nothing written.
TEST_F(DeltaPassTest, AnUnchangedLibraryCostsTwoRequestsToThePhotosDatabase) {
  start(8, ALBUMS_AND_AUTO_DELETE);
  const auto before = delta_->tree();
  delta_->standin().clear_requests();
  const ZelnorResult pass = delta_->run(options_);
  ASSERT_EQ(pass.status, 0) << pass.out;
  std::vector<std::string> asked;
  for (const json& request : delta_->standin().requests_to("/database/")) {
    asked.push_back(request["path"].get<std::string>().substr(request["path"].get<std::string>().rfind('/')));
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"/query", "/database"})) << pass.out;
  EXPECT_TRUE(summary_of(pass.out).ends_with(", 0 changes read")) << pass.out;
  EXPECT_TRUE(delta_->tree() == before) << differences(delta_->tree(), before);
}

// Two photos of one name, day and length: the second went under its size.
// Once the first is deleted, a walk finds the second where it is instead of
// fetching it again under the name now free, which a pass reading changes
// (that does not look at the second) could not match.
TEST_F(EndToEndTest, ATwinStaysUnderItsNameWhenTheOtherPhotoGoes) {
  start(json::array({text_asset("TWIN1", "IMG_0001.JPG", BASE_MS + 60'000, {{"original", text_version("photo one")}}),
                     text_asset("TWIN2", "IMG_0001.JPG", BASE_MS, {{"original", text_version("photo two")}})}));
  ASSERT_EQ(zelnor({}).status, 0);
  const std::string second = at(BASE_MS, "IMG_0001-9.JPG");
  ASSERT_EQ(tree().count(second), 1u);
  standin_->change_assets({{"op", "delete"}, {"assets", {"TWIN1"}}});
  ASSERT_EQ(zelnor({"--auto-delete"}).status, 0);
  ASSERT_EQ(tree(), (std::map<std::string, std::string>{{second, "photo two"}}));

  standin_->clear_requests();
  const ZelnorResult walk = zelnor({"--auto-delete", "--full-walk"});
  ASSERT_EQ(walk.status, 0) << walk.out;
  EXPECT_EQ(content_requests(), 0u) << walk.out;
  EXPECT_EQ(tree(), (std::map<std::string, std::string>{{second, "photo two"}})) << walk.out;
}

// What the album pass asked of the photos database, in order: "list" for
// the album list, "album:<id>" for an album's members, "hidden" and
// "deleted" for those listings (the pages of one listing once); other
// queries are left out.
std::vector<std::string> album_requests(const StandinProcess& standin) {
  std::vector<std::string> asked;
  for (const json& request : standin.requests_to("/records/query")) {
    const std::string body = request.value("body", "");
    if (body.find("CPLAlbumByPositionLive") != std::string::npos) {
      asked.emplace_back("list");
    } else if (body.find("CPLAssetAndMasterHiddenByAssetDate") != std::string::npos) {
      asked.emplace_back("hidden");
    } else if (body.find("CPLAssetAndMasterDeletedByExpungedDate") != std::string::npos) {
      asked.emplace_back("deleted");
    } else if (body.find("CPLContainerRelationLiveByAssetDate") != std::string::npos) {
      std::string album = "?";
      const json query = json::parse(body);
      for (const json& filter : query["query"]["filterBy"]) {
        if (filter["fieldName"] == "parentId") album = filter["fieldValue"]["value"].get<std::string>();
      }
      asked.push_back("album:" + album);
    }
  }
  // Albums are listed several at once, their pages in any order: a run of
  // album queries counts as the albums it lists, each once, by name.
  std::vector<std::string> runs;
  for (auto it = asked.begin(); it != asked.end();) {
    auto end = it;
    while (end != asked.end() && end->starts_with("album:")) ++end;
    if (end == it) {
      if (runs.empty() || runs.back() != *it) runs.push_back(*it);
      ++it;
      continue;
    }
    const std::set<std::string> albums(it, end);
    runs.insert(runs.end(), albums.begin(), albums.end());
    it = end;
  }
  return runs;
}

// A pass that reads changes lists only the albums they touch: one album
// when a photo joins it, none when a photo arrives in no album, the album
// list besides when an album is renamed, and all of them when a photo no
// listing showed is shown again.
TEST_F(EndToEndTest, ADeltaPassListsOnlyTheAlbumsItsChangesTouch) {
  json assets = json::array();
  const std::vector<std::pair<std::string, json>> photos = {
      {"P1", {"ALPHA"}}, {"P2", {"BETA"}}, {"P3", {"GAMMA"}}, {"P4", json::array()}, {"P5", json::array()},
      {"P6", {"ALPHA"}}};
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const std::string name = "IMG_000" + std::to_string(i + 1) + ".JPG";
    json asset = text_asset(photos[i].first, name, BASE_MS - static_cast<std::int64_t>(i) * DAY_MS,
                            {{"original", text_version("bytes of " + photos[i].first)}});
    asset["albums"] = photos[i].second;
    if (photos[i].first == "P5") asset["absent"] = true;
    if (photos[i].first == "P6") asset["hidden"] = true;
    assets.push_back(asset);
  }
  start(assets, {{"albums", json::array({{{"id", "ALPHA"}, {"name", "Alpha"}},
                                         {{"id", "BETA"}, {"name", "Beta"}},
                                         {{"id", "GAMMA"}, {"name", "Gamma"}}})}});
  const std::vector<std::string> options = {"--album-folders"};
  ASSERT_EQ(zelnor(options).status, 0);
  // The albums are listed beside the walk: the photos no album shows are
  // listed before the first album listing, and again after the albums.
  EXPECT_EQ(album_requests(*standin_),
            (std::vector<std::string>{"list", "deleted", "hidden", "album:ALPHA", "album:BETA", "album:GAMMA",
                                      "deleted", "hidden"}));
  const fs::path albums = download_dir() / "Albums";

  standin_->change_albums(json::array({{{"op", "add"}, {"id", "BETA"}, {"assets", {"P4"}}}}));
  standin_->clear_requests();
  ZelnorResult pass = zelnor(options);
  ASSERT_EQ(pass.status, 0) << pass.out;
  ASSERT_EQ(count_lines_with(pass.out, "INFO     Looking for changes since "), 1) << pass.out;
  EXPECT_EQ(album_requests(*standin_), std::vector<std::string>{"album:BETA"}) << pass.out;
  EXPECT_TRUE(fs::exists(albums / "Beta" / "IMG_0004.JPG")) << pass.out;

  standin_->change_assets({{"op", "arrive"}, {"assets", {"P5"}}});
  standin_->clear_requests();
  pass = zelnor(options);
  ASSERT_EQ(pass.status, 0) << pass.out;
  EXPECT_EQ(album_requests(*standin_), std::vector<std::string>{}) << pass.out;
  EXPECT_TRUE(fs::exists(download_dir() / at(BASE_MS - 4 * DAY_MS, "IMG_0005.JPG"))) << pass.out;

  standin_->change_albums(json::array({{{"op", "rename"}, {"id", "GAMMA"}, {"name", "Sea"}}}));
  standin_->clear_requests();
  pass = zelnor(options);
  ASSERT_EQ(pass.status, 0) << pass.out;
  EXPECT_EQ(album_requests(*standin_), (std::vector<std::string>{"list", "album:GAMMA"})) << pass.out;
  EXPECT_TRUE(fs::exists(albums / "Sea" / "IMG_0003.JPG")) << pass.out;
  EXPECT_FALSE(fs::exists(albums / "Gamma")) << pass.out;

  // Hidden while the albums were listed, no listing said where it belongs:
  // shown again, it sends the pass through every album.
  standin_->change_assets({{"op", "unhide"}, {"assets", {"P6"}}});
  standin_->clear_requests();
  pass = zelnor(options);
  ASSERT_EQ(pass.status, 0) << pass.out;
  EXPECT_EQ(album_requests(*standin_),
            (std::vector<std::string>{"list", "deleted", "hidden", "album:ALPHA", "album:BETA", "album:GAMMA",
                                      "deleted", "hidden"}))
      << pass.out;
  EXPECT_TRUE(fs::exists(albums / "Alpha" / "IMG_0006.JPG")) << pass.out;
}

}  // namespace
}  // namespace zelnor::testing

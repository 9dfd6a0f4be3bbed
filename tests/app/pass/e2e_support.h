#pragma once

// Shared pieces of the end-to-end tests: a stand-in account with a library
// described in a few lines, runs of the real program against it, and a look
// at the tree it left.

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/datetime.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/zelnor_process.h"

namespace zelnor::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline constexpr std::int64_t DAY_MS = 86'400'000;
// 2024-05-01T10:00:00Z and the days before it.
inline constexpr std::int64_t BASE_MS = 1'714'557'600'000;

inline std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

/// The date folder the default template gives for an asset date, in the zone of the test.
inline std::string date_folder(std::int64_t millis) {
  return format_datetime(*to_local(*datetime_from_unix_seconds(static_cast<double>(millis) / 1000.0)),
                         "%Y/%m/%d");
}

/// A file's path below the download folder under the default date folders.
inline std::string at(std::int64_t ms, const std::string& name) { return date_folder(ms) + "/" + name; }

inline std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// Record names the program deleted in the stand-in's libraries, in order.
inline std::vector<std::string> deleted_by_client(StandinProcess& standin) {
  std::vector<std::string> names;
  const json state = standin.state();
  for (const auto& library : state["accounts"][0]["libraries"]) {
    for (const auto& name : library.value("deleted_by_client", json::array())) names.push_back(name);
  }
  return names;
}

/// An asset of the scenario format with text contents, so bytes can be compared.
inline json text_asset(const std::string& id, const std::string& filename, std::int64_t date_ms,
                       json versions) {
  return {{"id", id}, {"filename", filename}, {"date", date_ms}, {"versions", std::move(versions)}};
}

inline json text_version(const std::string& text, const std::string& type = "") {
  json version = {{"text", text}};
  if (!type.empty()) version["type"] = type;
  return version;
}

/// Every regular file below `root`: relative path to contents.
inline std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), root).string()] = read_bytes(entry.path());
  }
  return files;
}

inline std::int64_t mtime_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return -1;
  return info.st_mtime;
}

/// `environment` with the fault shim (tests/shim/fault_shim.c) laid before
/// the C library, which reads the ZELNOR_FAULT_* variables it holds.
inline void lay_fault_shim(std::vector<std::pair<std::string, std::string>>& environment) {
  environment.emplace_back("LD_PRELOAD", (fs::path(ZELNOR_BINARY_DIR) / "zelnor_fault_shim.so").string());
  // The sanitizers' runtime need not be first when the shim is.
  const char* asan = std::getenv("ASAN_OPTIONS");
  environment.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                                               "verify_asan_link_order=0");
}

/// The lines of a file, in order.
inline std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream text(read_bytes(path));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

/// Lines of the program's standard output that carry `text`.
inline int count_lines_with(const std::string& output, const std::string& text) {
  int count = 0;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

/// One stand-in account "user@example.com" / "password" and a download folder.
class EndToEndTest : public ::testing::Test {
 protected:
  /// Starts the stand-in with these assets in the primary library.
  void start(const json& assets, const json& extra_library_fields = json::object()) {
    json scenario = StandinProcess::basic_scenario();
    json& library = scenario["accounts"][0]["libraries"][0];
    library["assets"] = assets;
    for (const auto& [key, value] : extra_library_fields.items()) library[key] = value;
    start_scenario(scenario);
  }
  void start_scenario(const json& scenario) {
    standin_ = std::make_unique<StandinProcess>(StandinProcess::with_scenario(scenario));
  }

  /// Runs the program for the account: globals first, then the account's options.
  ZelnorResult zelnor(const std::vector<std::string>& account_options,
                      const std::vector<std::string>& global_options = {},
                      const std::string& password = "password") {
    std::vector<std::string> args = global_options;
    args.insert(args.end(), {"--password-provider", "parameter", "--no-progress-bar", "-u", "user@example.com", "-p",
                             password, "--cookie-directory", cookies_.path().string(), "-d",
                             download_dir().string()});
    args.insert(args.end(), account_options.begin(), account_options.end());
    // Back-off pauses of 10 ms: a resume or a retry costs the test no time.
    return run_zelnor(args, {{"ZELNOR_SERVICE_ORIGIN", standin_->origin()}, {"ZELNOR_BACKOFF_UNIT_MS", "10"}},
                      work_.path());
  }

  [[nodiscard]] fs::path download_dir() const { return downloads_.path() / "photos"; }
  /// An empty download folder and no record of it, as on a new disk: a
  /// folder emptied under a record would look unmounted.
  void start_afresh() {
    std::error_code ignored;
    fs::remove_all(download_dir(), ignored);
    for (const auto& entry : fs::directory_iterator(cookies_.path(), ignored)) {
      if (entry.path().string().find(".downloads.db") != std::string::npos) fs::remove(entry.path(), ignored);
    }
  }
  [[nodiscard]] std::map<std::string, std::string> tree() const { return tree_of(download_dir()); }
  [[nodiscard]] std::size_t content_requests() const { return standin_->requests_to("/content/").size(); }

  std::unique_ptr<StandinProcess> standin_;
  TempDir downloads_;
  TempDir cookies_;
  TempDir work_;
};

}  // namespace zelnor::testing

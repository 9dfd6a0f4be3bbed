#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zelnor::testing {

/// What one run of the program left behind.
struct ZelnorResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

/// Runs build/zelnor with `args` as a user would: standard input empty,
/// `env` laid over the test's environment, in `working_directory` when given.
/// Waits for it to end.
ZelnorResult run_zelnor(const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::optional<std::filesystem::path>& working_directory = std::nullopt);

/// Pointers into `texts`, ending in a null, as exec and spawn take them;
/// valid while `texts` lives unchanged.
std::vector<char*> c_strings(std::vector<std::string>& texts);

/// The path of the program under test.
std::filesystem::path zelnor_binary();

}  // namespace zelnor::testing

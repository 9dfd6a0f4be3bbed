// The command line: the input is the argument list, arguments separated by
// NUL bytes. Everything short of running an account is exercised: parsing of
// the global options and the account groups, the value readers, the
// combination rules, help and version.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    arguments.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  std::ostringstream out;
  std::ostringstream err;
  (void)zelnor::run_cli(arguments, out, err,
                        [](const zelnor::GlobalConfig&, const std::vector<zelnor::UserConfig>&) { return 0; });
  return 0;
}

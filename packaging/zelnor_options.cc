// Writes what the build makes from the option table: the bash completion
// script ("bash") or every option form, one a line ("forms").
#include <iostream>
#include <string_view>

#include "app/cli/completion.h"

int main(int argc, char** argv) {
  std::string_view what = argc == 2 ? argv[1] : "";
  if (what == "bash") {
    std::cout << zelnor::bash_completion_script();
  } else if (what == "forms") {
    for (const auto& form : zelnor::option_forms()) std::cout << form << '\n';
  } else {
    std::cerr << "usage: zelnor-options bash|forms\n";
    return 2;
  }
  return std::cout.good() ? 0 : 1;
}

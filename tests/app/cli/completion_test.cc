/*
 * Checks the generated bash completion script against the option table. The first test takes the
 * flat list from option_forms() and looks for each form both in the script's main word list and in
 * the 80-column help. The second looks for fixed fragments of the script that complete the value
 * after certain options.
 */
#include "app/cli/completion.h"

#include <gtest/gtest.h>

#include "app/cli/cli.h"
#include "app/settings/options.h"

namespace zelnor {
namespace {

TEST(CompletionTest, EveryFormOfTheTableIsOfferedAndShownInHelp) {
  auto forms = option_forms();
  std::size_t count = 0;
  for (const auto& row : option_table()) count += row.forms.size();
  EXPECT_EQ(forms.size(), count);
  // The words offered after a "-": the one list that starts with --help.
  std::string script = bash_completion_script();
  const std::string start = "compgen -W \"--help ";
  auto from = script.find(start);
  ASSERT_NE(from, std::string::npos);
  // Steps back 7 characters, the length of "--help ", so the cut begins at --help itself and runs
  // to the closing quote.
  from += start.size() - 7;
  std::string words = script.substr(from, script.find('"', from) - from);
  std::string help = format_help(80);
  for (const auto& form : forms) {
    // The added blanks force whole-word matches; without them -a would be found inside --album.
    EXPECT_NE((" " + words + " ").find(" " + form + " "), std::string::npos) << form;
    EXPECT_NE(help.find(form), std::string::npos) << form;
  }
}

TEST(CompletionTest, ValuesAfterOptions) {
  std::string script = bash_completion_script();
  static const char* const expected[] = {
      "    --size)\n        mapfile -t COMPREPLY < <(compgen -W \"original medium thumb adjusted "
      "alternative\" -- \"$cur\")",
      "    --log-level)\n        mapfile -t COMPREPLY < <(compgen -W \"debug info error\"",
      "    --domain)\n        mapfile -t COMPREPLY < <(compgen -W \"com cn\"",
      "    -d|--directory)\n        compopt -o filenames 2>/dev/null\n        mapfile -t COMPREPLY "
      "< <(compgen -d",
      "    --cookie-directory)\n        compopt -o filenames 2>/dev/null\n        mapfile -t "
      "COMPREPLY < <(compgen -d",
  };
  for (const char* part : expected) EXPECT_NE(script.find(part), std::string::npos) << part;
  // Values nobody can guess complete to nothing rather than to option names.
  EXPECT_NE(script.find("|-u|--username|"), std::string::npos);
}

}  // namespace
}  // namespace zelnor

/*
 * Generates a bash completion script from the option table, so options added there are completed
 * without changes here. Each option that takes a value gets a case branch keyed on the preceding
 * word, which offers fixed choices, folders, files or nothing. When no branch has returned and the
 * current word starts with a dash, the script offers the option forms.
 */
#include "app/cli/completion.h"

#include <algorithm>
#include <string_view>

#include "app/settings/options.h"
#include "functional/string.h"

namespace zelnor {
namespace {

// Options whose value is a folder or a file on this machine.
constexpr std::string_view FOLDER_OPTIONS[] = {"directory", "cookie_directory"};
// Entries are dest names and must match the table. After a rename there, the option would fall
// into the silent group without an error.
constexpr std::string_view FILE_OPTIONS[] = {"notification_script"};

bool listed(std::string_view dest, const auto& names) {
  return std::find(std::begin(names), std::end(names), dest) != std::end(names);
}

// Joins the forms into a bash case pattern, such as "-d|--directory", so one branch serves all
// spellings.
std::string case_label(const OptionRow& row) { return functional::join("|")(row.forms); }

}  // namespace

std::vector<std::string> option_forms() {
  std::vector<std::string> forms;
  for (const auto& row : option_table()) forms.insert(forms.end(), row.forms.begin(), row.forms.end());
  return forms;
}

std::string bash_completion_script() {
  std::string values;
  std::string silent;  // options whose value cannot be guessed
  for (const auto& row : option_table()) {
    if (row.reader == OptionReader::FLAG) continue;
    // Choices are pasted unescaped into a double-quoted word list, so they must not contain
    // blanks, quotes or dollar signs.
    if (!row.choices.empty()) {
      values += "    " + case_label(row) + ")\n        mapfile -t COMPREPLY < <(compgen -W \"" +
                functional::join(" ")(row.choices) + "\" -- \"$cur\")\n        return ;;\n";
    } else if (listed(row.dest, FOLDER_OPTIONS)) {
      values += "    " + case_label(row) +
                ")\n        compopt -o filenames 2>/dev/null\n"
                "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\")\n        return ;;\n";
    } else if (listed(row.dest, FILE_OPTIONS)) {
      values += "    " + case_label(row) +
                ")\n        compopt -o filenames 2>/dev/null\n"
                "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n        return ;;\n";
    } else {
      silent += (silent.empty() ? "" : "|") + case_label(row);
    }
  }
  // These options share one branch that returns with COMPREPLY empty. Its label begins
  // "--threads-num|--watch-with-interval"; without it, a dash typed as their value would bring up
  // option names.
  if (!silent.empty()) values += "    " + silent + ")\n        return ;;\n";

  return "# bash completion for zelnor, made from its option table.\n"
         "_zelnor()\n"
         "{\n"
         "    local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "    local prev=\"\"\n"
         "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
         "    # \"--size=th\" reaches us as \"--size\" \"=\" \"th\".\n"
         "    if [[ $cur == = ]]; then\n"
         "        cur=\"\"\n"
         "    elif [[ $prev == = ]] && (( COMP_CWORD > 1 )); then\n"
         "        prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
         "    fi\n"
         "    COMPREPLY=()\n"
         "    case \"$prev\" in\n" +
         values +
         "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "        mapfile -t COMPREPLY < <(compgen -W \"" +
         functional::join(" ")(option_forms()) +
         "\" -- \"$cur\")\n"
         "    fi\n"
         "}\n"
         "complete -F _zelnor zelnor\n";
}

}  // namespace zelnor

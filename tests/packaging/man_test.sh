#!/usr/bin/env bash
# The man page shows every option of the option table, the program's own help
# word for word and the hand-written sections, and agrees with the README on
# the exit statuses and the environment variables that the program reads.
# Usage: man_test.sh MAN_PAGE OPTIONS_TOOL ZELNOR
source "$(dirname "$0")/lib.sh"
page=$1 tool=$2 zelnor=$3
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

text=$(LC_ALL=C MANWIDTH=200 ASAN_OPTIONS=detect_leaks=0 man --no-hyphenation --no-justification -l "$page")
forms=$(ASAN_OPTIONS=detect_leaks=0 "$tool" forms)
[[ -n $forms ]] || fail "no option forms"
while read -r form; do
  grep -qE -- "(^|[^a-z-])${form}([^a-z-]|$)" <<< "$text" || fail "not in the man page: $form"
done <<< "$forms"
for heading in NAME SYNOPSIS DESCRIPTION FILES ENVIRONMENT 'EXIT STATUS' EXAMPLES; do
  grep -q "^$heading" <<< "$text" || fail "no section $heading"
done
for needle in ZELNOR_WEBUI_ADDRESS ZELNOR_WEBUI_HOSTS '~/.trelvane' 'some files could not'; do
  grep -qF -- "$needle" <<< "$text" || fail "the man page does not mention $needle"
done

# Every word of the help, unwrapped, is a word of the page: a word that the
# help breaks at a hyphen must not come out joined ("as-is" as "asis").
words() { tr -s ' \n' '\n\n' | sort -u; }
help=$(COLUMNS=10000 ASAN_OPTIONS=detect_leaks=0 "$zelnor" --help)
lost=$(comm -23 <(words <<< "$help") <(words <<< "$text"))
[[ -z $lost ]] || fail "words of --help that the man page lacks: $(tr '\n' ' ' <<< "$lost")"

# section NAME: the rendered page's section NAME, without its heading.
section() { awk -v name="$1" '$0 == name { on = 1; next } /^[A-Z]/ { on = 0 } on' <<< "$text"; }

# The exit statuses: the same in the page as in the README's table.
page_statuses=$(section 'EXIT STATUS' | grep -oE '^ {7}[0-9]+ ' | tr -d ' ' | sort -n | tr '\n' ' ')
readme_statuses=$(awk '/^\| Status \| Meaning \|/ { on = 1; next } !/^\|/ { on = 0 } on' "$source_dir/README.md" |
  grep -oE '^\| [0-9]+ \|' | tr -d '| ' | sort -n | tr '\n' ' ')
[[ -n $page_statuses ]] || fail "no exit statuses in the man page"
[[ $page_statuses == "$readme_statuses" ]] ||
  fail "exit statuses: man page '$page_statuses', README '$readme_statuses'"

# Every ZELNOR_ variable that the program reads is described in the page's
# ENVIRONMENT section and named in the README; the fault hooks of the tests
# (ZELNOR_FAULT_*) are no part of what users set.
environment=$(section ENVIRONMENT)
variables=$(grep -rhoE '"ZELNOR_[A-Z0-9_]+"' "$source_dir/src" | tr -d '"' | grep -v '^ZELNOR_FAULT_' | sort -u)
[[ -n $variables ]] || fail "no ZELNOR_ variables found in $source_dir/src"
while read -r variable; do
  grep -qE "^ {7}$variable\$" <<< "$environment" || fail "not in the man page's ENVIRONMENT: $variable"
  grep -qF "$variable" "$source_dir/README.md" || fail "not in the README: $variable"
done <<< "$variables"
echo "ok"

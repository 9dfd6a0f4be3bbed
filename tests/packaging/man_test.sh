#!/usr/bin/env bash
# The man page shows every option of the option table and the hand-written
# sections. Usage: man_test.sh MAN_PAGE OPTIONS_TOOL
source "$(dirname "$0")/lib.sh"
page=$1 tool=$2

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
echo "ok"

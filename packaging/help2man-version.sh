#!/bin/sh
# help2man reads "NAME VERSION" from the first line of --version; zelnor's own
# line is "version:V, commit sha:S, commit timestamp:T". Everything else goes
# to the program unchanged.
program=$1
shift
if [ "$1" = "--version" ]; then
  line=$("$program" --version) || exit 1
  version=${line#version:}
  echo "zelnor ${version%%,*}"
  echo "$line"
else
  exec "$program" "$@"
fi

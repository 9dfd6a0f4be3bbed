#!/usr/bin/env bash
# cmake --install into a fresh prefix; the installed program, run from another
# folder, syncs from the stand-in and serves its web page from the prefix;
# `man zelnor` finds its page.
# Usage: install_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
build=$(cd "$1" && pwd)

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" > "$scratch/install.out" ||
  { cat "$scratch/install.out" >&2; fail "cmake --install failed"; }

for file in bin/zelnor share/zelnor/templates/index.html share/zelnor/static/js/toast.js \
    share/man/man1/zelnor.1.gz share/bash-completion/completions/zelnor \
    share/doc/zelnor/copyright share/doc/zelnor/examples/zelnor@.service \
    share/doc/zelnor/examples/zelnor-once@.service share/doc/zelnor/examples/zelnor@.timer \
    share/doc/zelnor/examples/zelnor.env; do
  [[ -e $prefix/$file ]] || fail "not installed: $file"
done
grep -qx "ExecStart=$prefix/bin/zelnor --no-progress-bar --webui --watch-with-interval \${WATCH_INTERVAL} \\\\" \
  "$prefix/share/doc/zelnor/examples/zelnor@.service" ||
  fail "the service unit does not start the installed program"

check_man_page "$prefix/bin" "$prefix/share/man/man1/zelnor.1.gz"

start_standin "$build"
sync_through_web_page "$prefix/bin/zelnor" "$prefix/share/zelnor"
echo "ok"

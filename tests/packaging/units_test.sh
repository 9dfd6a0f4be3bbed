#!/usr/bin/env bash
# systemd-analyze verify accepts the installed example units; the service
# units tell systemd when they are ready, keep a watchdog and always start the
# web page.
# Usage: units_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
build=$(cd "$1" && pwd)
command -v systemd-analyze > /dev/null || { echo "no systemd-analyze"; exit 77; }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" > /dev/null
examples="$prefix/share/doc/zelnor/examples"
units="$scratch/units"
mkdir -p "$units"
for unit in zelnor@.service zelnor-once@.service; do
  text=$(cat "$examples/$unit")
  for line in Type=notify NotifyAccess=main WatchdogSec=10min; do
    grep -qx "$line" <<< "$text" || fail "$unit lacks $line"
  done
  grep -q '^ExecStart=.* --webui ' <<< "$text" || fail "$unit does not start the web page"
done
grep -q '^ZELNOR_WEBUI_ADDRESS=' "$examples/zelnor.env" || fail "the environment file sets no web page address"
# Templates are checked through an instance of each.
for unit in zelnor@.service zelnor-once@.service zelnor@.timer; do
  cp "$examples/$unit" "$units/"
  cp "$examples/$unit" "$units/${unit/@/@demo}"
done
(cd "$units" && SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no \
  zelnor@demo.service zelnor-once@demo.service zelnor@demo.timer) > "$scratch/verify.out" 2>&1 ||
  { cat "$scratch/verify.out" >&2; fail "systemd-analyze verify failed"; }
if [[ -s $scratch/verify.out ]]; then cat "$scratch/verify.out" >&2; fail "systemd-analyze verify complained"; fi
echo "ok"

#!/usr/bin/env bash
# A first sync whose listing answers slowly, from a content network that
# waits before each first byte: do the download slots run dry while the walk
# waits for its next listing page? zelnor with --parallel-downloads SLOTS at
# --parallel-listing 1, 4 and 8 over the slow listing, and at 4 over an
# unslowed one, side by side in one run.
#
#   bench/first_sync.sh [BUILD_DIR] [ASSETS] [LISTING_MS] [FIRST_BYTE_MS] [SLOTS]
#
# BUILD_DIR holds a Release build of zelnor and zelnor-standin (default
# build-release). Defaults: 2,000 photos of 20 kB, 200 ms per listing request,
# 80 ms before each download's first byte, 8 downloads at once.
#
# From the stand-in's request log (when each download arrived and how long
# it kept the stand-in busy):
#   slot_use  = sum of download busy times / (SLOTS x the download window,
#               first download's arrival to last download's answer)
#   floor     = sum of download busy times / SLOTS: the wall time of the
#               downloads were every slot busy all the time
#   vs_floor  = zelnor's whole wall time (sign-in and first page included) / floor
# Goal: slot_use >= 0.95 over the slow listing.
#
# BENCH_BASELINE=PATH/zelnor also measures another build of zelnor (the one
# before a change), each of its rows run right after the same row of
# BUILD_DIR's, so that the two are compared side by side in one run.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
assets="${2:-2000}"
listing_ms="${3:-200}"
first_byte_ms="${4:-80}"
slots="${5:-8}"

source bench/lib.sh

photo_scenario "$assets" 20000 >"$scratch/scenario.json"
start_standin "$build" --scenario "$scratch/scenario.json"
curl -sS -X POST "$origin/__control/faults" \
  -d "{\"kind\": \"pace\", \"path\": \"/content/\", \"delay_ms\": $first_byte_ms}" >/dev/null

# first_sync ZELNOR N: one first sync at --parallel-listing N into an empty
# folder with a new download record (the session is kept, so no run but the
# first signs in). Prints "wall_s peak_kib".
first_sync() {
  rm -rf "$scratch/z" "$scratch"/cookies/*.downloads.db*
  /usr/bin/time -f '%e %M' -o "$scratch/time.txt" \
    "$1" --password-provider parameter --no-progress-bar --log-level error \
    -u bench@example.com -p bench-password --cookie-directory "$scratch/cookies" -d "$scratch/z" \
    --parallel-downloads "$slots" --parallel-listing "$2" </dev/null
  local count
  count=$(find "$scratch/z" -type f -name '*.JPG' | wc -l)
  if [ "$count" -ne "$assets" ]; then echo "$1 at --parallel-listing $2 fetched $count of $assets files" >&2; exit 1; fi
  cat "$scratch/time.txt"
}

# The stand-in's log of the last run: "downloads listing busy_s window_s".
download_figures() {
  curl -sS "$origin/__control/log" | python3 -c '
import json, sys
log = json.load(sys.stdin)
downloads = [e for e in log if e["path"].startswith("/content/")]
listing = [e for e in log if "/records/query" in e["path"]]
busy = sum(e["took_us"] for e in downloads)
window = max(e["at_us"] + e["took_us"] for e in downloads) - min(e["at_us"] for e in downloads)
print(len(downloads), len(listing), busy / 1e6, window / 1e6)'
}

pace_listing() {
  curl -sS -X POST "$origin/__control/faults" \
    -d "{\"kind\": \"pace\", \"traffic\": \"listing\", \"delay_ms\": $listing_ms}" >/dev/null
}

# row BUILD_LABEL ZELNOR LISTING_LABEL N
row() {
  curl -sS -X DELETE "$origin/__control/log" >/dev/null
  first_sync "$2" "$4" >"$scratch/run.txt"
  read -r wall peak <"$scratch/run.txt"
  read -r downloads queries busy window < <(download_figures)
  printf '%-9s %-15s %3s %8.2f %10d %8d %8.2f %9.2f %9.3f %9.1f\n' "$1" "$3" "$4" "$wall" "$downloads" "$queries" \
    "$(echo "$busy / $slots" | bc -l)" "$(echo "$wall * $slots / $busy" | bc -l)" \
    "$(echo "$busy / ($slots * $window)" | bc -l)" "$(echo "$peak / 1024" | bc -l)"
}
rows() {
  row this "$build/zelnor" "$@"
  if [ -n "${BENCH_BASELINE:-}" ]; then row baseline "$BENCH_BASELINE" "$@"; fi
}

first_sync "$build/zelnor" 4 >/dev/null  # signs in

echo "$assets photos of 20 kB, --parallel-downloads $slots, ${first_byte_ms} ms before each download's first byte"
printf '%-9s %-15s %3s %8s %10s %8s %8s %9s %9s %9s\n' build listing N wall_s downloads queries floor_s vs_floor \
  slot_use peak_MiB
rows unslowed 4
pace_listing
for n in 1 4 8; do rows "${listing_ms} ms/request" "$n"; done
echo "slot_use: download busy time / ($slots x download window); vs_floor: wall / (busy time / $slots)."
echo "Goal: slot_use >= 0.95 over the slow listing."

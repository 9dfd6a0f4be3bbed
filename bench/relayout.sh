#!/usr/bin/env bash
# A new layout without downloading again: a library of FILES photos (with XMP
# sidecars) synced into day folders, then --folder-structure changed to month
# folders and, after that, to none. Each layout change is a pass that moves
# every file; beside it, the same new layout reached the old way, by a first
# sync into an empty folder. Prints the wall time and zelnor's CPU time of
# each pass and the photo downloads it asked the stand-in for.
#
#   bench/relayout.sh [BUILD_DIR] [FILES] [BYTES] [LATENCY_MS] [RATE_BYTES_PER_S]
#                                   (default: build-bench 10000 65536 80 8000000)
#
# The first sync comes at the loopback's speed; after it the download URLs
# are paced like a content network (LATENCY_MS before each first byte,
# RATE_BYTES_PER_S per connection; 0 0 for none), which only the pass that
# downloads again meets. Passes run 8 downloads at once.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
files="${2:-10000}"
bytes="${3:-65536}"
latency="${4:-80}"
rate="${5:-8000000}"

source bench/lib.sh

# One photo every two hours, over more than two years: about 12 a day folder,
# 360 a month folder.
photo_scenario "$files" "$bytes" >"$scratch/scenario.json"

start_standin "$build" --scenario "$scratch/scenario.json" --log "$scratch/requests.jsonl"

downloads() { grep -c '"/content/' "$scratch/requests.jsonl" || true; }

# pass NAME FOLDER COOKIES [OPTION ...]: one pass; prints its figures.
pass() {
  local name="$1" folder="$2" cookies="$3"
  shift 3
  : >"$scratch/requests.jsonl"
  /usr/bin/time -f '%e %U %S' -o "$scratch/time.txt" \
    "$build/zelnor" --password-provider parameter --no-progress-bar --log-level info \
    -u bench@example.com -p bench-password --cookie-directory "$cookies" -d "$folder" \
    --xmp-sidecar --parallel-downloads 8 "$@" </dev/null >"$scratch/$name.log"
  read -r wall user system <"$scratch/time.txt"
  local moved
  moved=$(grep -o '[0-9]* moved' "$scratch/$name.log" || echo "0 moved")
  printf '%-46s %7.2f s wall, %6.2f s CPU, %6s photo downloads, %s\n' "$name:" "$wall" \
    "$(echo "$user + $system" | bc)" "$(downloads)" "$moved"
}

echo "$files photos of $bytes bytes, each with an XMP sidecar"
pass "first sync into day folders" "$scratch/photos" "$scratch/cookies"
if [ "$latency" != 0 ] || [ "$rate" != 0 ]; then
  curl -sS --fail -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"kind\": \"pace\", \"path\": \"/content/\", \"delay_ms\": $latency, \"rate\": $rate}" \
    "$origin/__control/faults"
  echo "photo downloads paced from here on: $latency ms before each first byte, $rate bytes/s per connection"
fi
pass "day folders to month folders (moves)" "$scratch/photos" "$scratch/cookies" --folder-structure '{:%Y/%m}'
pass "month folders by downloading again" "$scratch/again" "$scratch/cookies-again" --folder-structure '{:%Y/%m}'
pass "month folders to none (moves)" "$scratch/photos" "$scratch/cookies" --folder-structure none
pass "pass after it, nothing to do" "$scratch/photos" "$scratch/cookies" --folder-structure none

photos=$(find "$scratch/photos" -name '*.JPG' | wc -l)
folders=$(find "$scratch/photos" -mindepth 1 -type d | wc -l)
echo "after the changes: $photos photos, $folders folders left below the download folder"

#!/usr/bin/env bash
# Album listings beside the walk: a full-walk pass with --album-folders over
# a synthetic library (its album "Every Third" holds a third of it), every
# listing request answered after LATENCY_MS, with the files already on disk
# and the album entries already made, so the pass is listings only. Two
# builds side by side in one run, alternating, median of RUNS: BEFORE (album
# listings one after another, after the walk) and AFTER (album listings
# beside the walk, within its --parallel-listing N). Prints wall time, peak
# memory and listing requests of each, and the ratio of the medians.
#
#   bench/album_listing.sh BEFORE_BUILD AFTER_BUILD [ASSETS] [LATENCY_MS] [RUNS]
#
# Defaults: 20,000 assets, 200 ms, 3 runs each.
set -euo pipefail
cd "$(dirname "$0")/.."
before="$1"
after="$2"
count="${3:-20000}"
latency="${4:-200}"
runs="${5:-3}"

source bench/lib.sh

start_standin "$after" --synthetic "$count"
args=(--password-provider parameter --no-progress-bar --log-level info -u synthetic@example.com
      -p synthetic-password --cookie-directory "$scratch/cookies" -d "$scratch/photos"
      --file-match-policy name-id7)
"$after/zelnor" --only-print-filenames "${args[@]}" </dev/null >"$scratch/list"
"$after/zelnor-standin" --synthetic "$count" --list-sizes >"$scratch/sizes"
lay_out_listing "$scratch/list" "$scratch/sizes"
# Unpaced: the record and the album entries made once.
"$after/zelnor" "${args[@]}" --album-folders </dev/null >"$scratch/setup.log"
grep -o '[0-9]* album entries made' "$scratch/setup.log" | head -1
curl -sS -X POST "$origin/__control/faults" \
  -d "{\"kind\": \"pace\", \"traffic\": \"listing\", \"delay_ms\": $latency}" >/dev/null

listing_requests() {
  curl -sS "$origin/__control/counts" | python3 -c 'import json, sys; k = json.load(sys.stdin)["kinds"]; print(k.get("page", 0) + k.get("count", 0))'
}

echo "$count assets, ${latency} ms per listing request, --parallel-listing 4 (the default), $runs runs each"
printf '%-7s %4s %9s %10s %9s\n' build run wall_s peak_MiB requests
: >"$scratch/walls"
for run in $(seq 1 "$runs"); do
  for side in before after; do
    build=$([ "$side" = before ] && echo "$before" || echo "$after")
    curl -sS -X DELETE "$origin/__control/counts" >/dev/null
    /usr/bin/time -f "%e %M" -o "$scratch/time" "$build/zelnor" "${args[@]}" --album-folders --full-walk \
      </dev/null >"$scratch/$side-$run.log"
    read -r seconds peak_kib <"$scratch/time"
    printf '%-7s %4d %9.2f %10.1f %9d\n' "$side" "$run" "$seconds" "$(echo "$peak_kib / 1024" | bc -l)" \
      "$(listing_requests)"
    echo "$side $seconds" >>"$scratch/walls"
    if grep -q 'album entries made' "$scratch/$side-$run.log" &&
       ! grep -q ' 0 album entries made, 0 removed' "$scratch/$side-$run.log"; then
      echo "$side run $run changed album entries: $(grep -o '[0-9]* album entries made, [0-9]* removed' "$scratch/$side-$run.log")" >&2
    fi
  done
done
python3 - "$scratch/walls" <<'PY'
import statistics, sys
walls = {}
for line in open(sys.argv[1]):
    side, seconds = line.split()
    walls.setdefault(side, []).append(float(seconds))
b, a = statistics.median(walls["before"]), statistics.median(walls["after"])
print(f"median wall: before {b:.2f} s, after {a:.2f} s, after/before {a / b:.2f}")
PY

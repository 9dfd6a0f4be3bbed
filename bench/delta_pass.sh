#!/usr/bin/env bash
# A pass that reads the library's changes against one that walks it: 100,000
# synthetic assets (200 of them not uploaded yet), every listing and change
# request of the photos database waiting 200 ms, as Apple's service does.
# Prints wall time, requests to the photos database (indexing check, pages,
# counts, change requests, lookups) and zelnor's own CPU time (user + system)
# of four passes:
#
#   - nothing changed, as a full walk (--full-walk) and as a delta;
#   - after 1,000 changes (200 uploads, 200 edits, 200 favourites, 150 hides,
#     150 phone deletions, 100 purges), as a full walk and as a delta, both
#     from the same state: the walk runs on a copy of the tree and the record.
#
#   bench/delta_pass.sh [BUILD_DIR] [ASSETS]      (default: build 100000)
#
# The local files are made empty from a print-only listing under the name-id7
# policy, which matches by name alone (so the copy of the tree, with new
# inodes, is as good as the tree: no file is proven by the record here).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
count="${2:-100000}"
latency_ms="${BENCH_LATENCY_MS:-200}"
source bench/lib.sh

python3 - "$count" >"$scratch/scenario.json" <<'PY'
import json, sys
count = int(sys.argv[1])
absent = ["syn%08x" % (i * (count // 200) + 7) for i in range(200)]
print(json.dumps({"accounts": [{"apple_id": "synthetic@example.com", "password": "synthetic-password",
                                "libraries": [{"synthetic": count, "seed": 1, "absent": absent}]}]}))
PY
start_standin "$build" --scenario "$scratch/scenario.json"

control() {  # control METHOD PATH [BODY]
  curl -sf -X "$1" -H 'Content-Type: application/json' ${3:+--data "$3"} "$origin/__control/$2"
}
database_requests() {
  control GET counts | python3 -c '
import json, sys
kinds = json.load(sys.stdin)["kinds"]
print(sum(n for kind, n in kinds.items()
          if kind in ("zones", "indexing", "albums", "page", "count", "lookup", "changes_database", "changes_zone")))'
}

args_for() {  # args_for TREE COOKIES
  echo --password-provider parameter --no-progress-bar -u synthetic@example.com -p synthetic-password \
    --cookie-directory "$2" -d "$1" --file-match-policy name-id7
}
tree="$scratch/photos"
cookies="$scratch/cookies"
# shellcheck disable=SC2046
"$build/zelnor" --only-print-filenames $(args_for "$tree" "$cookies") </dev/null >"$scratch/list"
python3 - "$scratch/list" <<'PY'
import os, sys
for line in open(sys.argv[1]):
    path = line.rstrip("\n")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
PY
# A first walk keeps the change tokens; from here on every listing waits.
# shellcheck disable=SC2046
"$build/zelnor" $(args_for "$tree" "$cookies") </dev/null >"$scratch/first.log"
control POST faults "{\"kind\": \"pace\", \"traffic\": \"listing\", \"delay_ms\": $latency_ms}" >/dev/null

results=()
# timed NAME TREE COOKIES [OPTION ...]: one pass, its figures added to the table.
timed() {
  local name="$1" target="$2" cookie_dir="$3"
  shift 3
  control DELETE counts >/dev/null
  # shellcheck disable=SC2046
  /usr/bin/time -f "%e %U %S" -o "$scratch/time" "$build/zelnor" $(args_for "$target" "$cookie_dir") "$@" \
    </dev/null >"$scratch/pass.log"
  local seconds user system
  read -r seconds user system <"$scratch/time"
  local requests
  requests=$(database_requests)
  local kind
  kind=$(grep -oE 'INFO     (Looking for changes since|Walking the whole library)' "$scratch/pass.log" | head -1 |
    sed 's/INFO     //')
  local summary
  summary=$(grep -oE 'Summary: .*' "$scratch/pass.log" | tail -1)
  results+=("$(printf '| %s | %s s | %s | %s s |' "$name" "$seconds" "$requests" "$(echo "$user + $system" | bc)")")
  echo "$name: $kind; $seconds s, $requests photos-database requests; $summary" >&2
  last_requests=$requests
  last_seconds=$seconds
}

timed "nothing changed, full walk" "$tree" "$cookies" --full-walk
timed "nothing changed, delta" "$tree" "$cookies"
unchanged_requests=$last_requests unchanged_seconds=$last_seconds

python3 - "$count" >"$scratch/changes.json" <<'PY'
import json, sys
count = int(sys.argv[1])
name = lambda i: "syn%08x" % i
changes = [{"op": "arrive", "assets": [name(i * (count // 200) + 7) for i in range(200)]}]
kinds = [("edit", 200), ("favorite", 200), ("hide", 150), ("delete", 150), ("purge", 100)]
index = 11
for op, n in kinds:
    changes.append({"op": op, "assets": [name((index + i * (count // n)) % count) for i in range(n)]})
    index += 13
print(json.dumps(changes))
PY
control POST assets "$(cat "$scratch/changes.json")" >/dev/null
# The same state twice: the walk gets a copy (links to the same empty files).
cp -al "$tree" "$scratch/photos-walk"
cp -a "$cookies" "$scratch/cookies-walk"
timed "1,000 changes, full walk" "$scratch/photos-walk" "$scratch/cookies-walk" --full-walk
timed "1,000 changes, delta" "$tree" "$cookies"
changed_requests=$last_requests

echo
echo "$count assets, $latency_ms ms per listing and change request:"
echo
echo "| pass | wall | photos-database requests | zelnor CPU |"
echo "|---|---|---|---|"
printf '%s\n' "${results[@]}"
echo
goal() { if [ "$1" = 1 ]; then echo "met"; else echo "MISSED"; fi; }
echo "goal, nothing changed: at most 3 requests and under 2 s: $(goal "$(echo "$unchanged_requests <= 3 && $unchanged_seconds < 2" | bc)")"
echo "goal, 1,000 changes: under 20 requests: $(goal "$(echo "$changed_requests < 20" | bc)")"

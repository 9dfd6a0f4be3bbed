#!/usr/bin/env bash
# Albums as folders over a library of 10,000 photos in 50 albums of 200
# members each (overlapping), hard links: the first album pass, then a pass
# in which nothing changed, beside a no-op walk without album folders. The
# goal for the pass with nothing changed: no write below the albums folder,
# and its own work (everything but waiting for the album listings) under 10%
# of the no-op walk's time.
#
#   bench/album_folders.sh [BUILD_DIR]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"

source bench/lib.sh

python3 - "$scratch/scenario.json" <<'PY'
import json, random, sys
random.seed(7)
count, albums, members = 10000, 50, 200
assets = []
for i in range(count):
    assets.append({"id": f"M{i}", "filename": f"IMG_{i % 9000:04d}.JPG",
                   "date": 1714557600000 - i * 3600000, "versions": {"original": 256}, "albums": []})
records = [{"id": "F0", "name": "Years", "folder": True}]
for a in range(albums):
    records.append({"id": f"A{a}", "name": f"Album {a}", **({"parent": "F0"} if a % 5 == 0 else {})})
    for i in random.sample(range(count), members):
        assets[i]["albums"].append(f"A{a}")
scenario = {"accounts": [{"apple_id": "user@example.com", "password": "password",
                          "libraries": [{"zone": "PrimarySync", "assets": assets, "albums": records}]}]}
json.dump(scenario, open(sys.argv[1], "w"))
PY

start_standin "$build" --scenario "$scratch/scenario.json" --log "$scratch/requests.log"
args=(--password-provider parameter --no-progress-bar -u user@example.com -p password
      --cookie-directory "$scratch/cookies" -d "$scratch/photos")

listings() { grep -c 'CPLContainerRelationLiveByAssetDate' "$scratch/requests.log" || true; }
album_line() { sed -n 's/.*Album folders: \(.*\)/\1/p' "$1"; }
snapshot() { (cd "$scratch/photos/Albums" && find . -printf '%i %T@ %C@ %n %p\n' | sort); }

# Downloads the library and makes every album folder.
: >"$scratch/requests.log"
/usr/bin/time -f "%e" -o "$scratch/time1" "$build/zelnor" "${args[@]}" --album-folders </dev/null >"$scratch/pass1.log"
echo "first pass (downloads + album folders): $(cat "$scratch/time1") s; album pass: $(album_line "$scratch/pass1.log");" \
     "$(listings) listing requests; $(grep -o '[0-9]* album entries made' "$scratch/pass1.log")"

snapshot >"$scratch/before"
: >"$scratch/requests.log"
/usr/bin/time -f "%e" -o "$scratch/time2" "$build/zelnor" "${args[@]}" --album-folders </dev/null >"$scratch/pass2.log"
snapshot >"$scratch/after"
writes=$(diff "$scratch/before" "$scratch/after" | grep -c '^[<>]' || true)
echo "pass with nothing changed: $(cat "$scratch/time2") s; album pass: $(album_line "$scratch/pass2.log");" \
     "$(listings) listing requests; $writes entries or folders changed"

/usr/bin/time -f "%e" -o "$scratch/time3" "$build/zelnor" "${args[@]}" </dev/null >"$scratch/pass3.log"
walk=$(cat "$scratch/time3")
own_ms=$(album_line "$scratch/pass2.log" | sed -n 's/.* \([0-9]*\) ms on disk/\1/p')
echo "no-op walk without album folders: $walk s; the unchanged album pass's own work is" \
     "$(python3 -c "print(f'{100 * $own_ms / 1000 / $walk:.1f}')")% of it"

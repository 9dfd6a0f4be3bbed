#!/usr/bin/env bash
# A first sync over a flaky link against the same sync over a clean one: 150
# assets (photos, live photos and videos) in original and medium sizes, at 1
# and 4 parallel downloads. The flaky link cuts 10% of download bodies mid-file
# and refuses 4% of downloads with 503 and Retry-After: 1; listings are clean.
# The faults come from a fixed seed, so every run meets the same ones.
# Prints, per N and link: files on disk after one run, exit status, wall time
# against the clean link, and the requests made.
#
#   bench/flaky_link.sh [BUILD_DIR] [SEED]
#
# BUILD_DIR holds a build of zelnor and zelnor-standin (default build-release).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
seed="${2:-1}"
levels=(1 4)
flaky="{\"seed\": $seed, \"cut\": 0.10, \"refuse\": 0.04, \"refuse_status\": 503, \"retry_after\": 1}"

source bench/lib.sh

# Every 10th asset a video, every 5th (of the rest) a live photo, the others
# JPEG photos; each with a medium size, fixed sizes so every run is the same.
python3 - >"$scratch/scenario.json" <<'PY'
import json, random
rng = random.Random(1)
assets = []
for i in range(150):
    date = 1714557600000 - i * 3600000
    if i % 10 == 9:
        asset = {"filename": f"VID_{i:04d}.MOV",
                 "versions": {"original": rng.randint(1000000, 3000000), "medium": rng.randint(300000, 800000)}}
    elif i % 5 == 2:
        asset = {"filename": f"IMG_{i:04d}.HEIC",
                 "versions": {"original": rng.randint(800000, 2000000), "medium": rng.randint(150000, 400000),
                              "live_original": rng.randint(1000000, 2500000)}}
    else:
        asset = {"filename": f"IMG_{i:04d}.JPG",
                 "versions": {"original": rng.randint(800000, 2500000), "medium": rng.randint(150000, 400000)}}
    asset.update({"id": f"P{i}", "date": date})
    assets.append(asset)
print(json.dumps({"accounts": [{"apple_id": "bench@example.com", "password": "bench-password",
                                "libraries": [{"zone": "PrimarySync", "assets": assets}]}]}))
PY

start_standin "$build" --scenario "$scratch/scenario.json"

control() { curl -sS --fail -X "$1" "$origin/__control/$2" ${3:+-d "$3"}; }

# Sign in once, so that every measured run starts from a stored session.
"$build/zelnor" --password-provider parameter --no-progress-bar --log-level error \
  -u bench@example.com -p bench-password --cookie-directory "$scratch/cookies" --auth-only </dev/null

# run N LINK: one first sync into an empty folder; prints
# "files status seconds requests downloads resumed cut refused".
run() {
  if [ "$2" = flaky ]; then control POST flaky-link "$flaky" >/dev/null; else control DELETE flaky-link >/dev/null; fi
  control DELETE counts >/dev/null
  rm -rf "$scratch/z"
  local start status=0
  start=$(date +%s.%N)
  "$build/zelnor" --password-provider parameter --no-progress-bar --log-level error \
    -u bench@example.com -p bench-password --cookie-directory "$scratch/cookies" -d "$scratch/z" \
    --size original --size medium --parallel-downloads "$1" </dev/null >"$scratch/out-$1-$2.txt" 2>&1 || status=$?
  local seconds files
  seconds=$(echo "$(date +%s.%N) - $start" | bc)
  files=$(find "$scratch/z" -type f \( -iname '*.jpg' -o -iname '*.heic' -o -iname '*.mov' \) 2>/dev/null | wc -l)
  control GET counts | python3 -c '
import json, sys
c = json.load(sys.stdin)
print(c["total"], c["kinds"].get("download", 0), c["resumed_downloads"], c["flaky"]["cut"] + c["flaky"]["reset"],
      c["flaky"]["refused"])' | { read -r requests downloads resumed cut refused
    echo "$files $status $seconds $requests $downloads $resumed $cut $refused"; }
}

declare -A result
for n in "${levels[@]}"; do
  for link in clean flaky; do result[$n,$link]=$(run "$n" "$link"); done
done

echo "150 assets, original and medium sizes; flaky link: $flaky"
printf '%-3s %-6s %13s %7s %8s %9s %9s %10s %7s %5s %8s\n' \
  N link files status seconds vs_clean requests downloads resumed cut refused
for n in "${levels[@]}"; do
  read -r clean_files _ clean_seconds _ <<<"${result[$n,clean]}"
  for link in clean flaky; do
    read -r files status seconds requests downloads resumed cut refused <<<"${result[$n,$link]}"
    printf '%-3s %-6s %5s/%-3s %4s%% %7s %8.2f %9.2f %9s %10s %7s %5s %8s\n' "$n" "$link" "$files" "$clean_files" \
      "$((100 * files / (clean_files > 0 ? clean_files : 1)))" "$status" "$seconds" \
      "$(echo "$seconds / $clean_seconds" | bc -l)" "$requests" "$downloads" "$resumed" "$cut" "$refused"
  done
done
echo "files: on disk after one run, of those the clean link brings (goal over the flaky link: all, status 0)"
echo "vs_clean: wall time against the clean link at the same N; requests: every request to the stand-in;"
echo "resumed: downloads asking for a Range past the first byte; cut, refused: what the link did"
for n in "${levels[@]}"; do
  echo "--- last lines of zelnor at N=$n over the flaky link:"
  tail -n 3 "$scratch/out-$n-flaky.txt"
done

#!/usr/bin/env bash
# Download throughput of zelnor against curl for the same large files from the
# local stand-in, in the same run. Prints the median wall time of each over
# several alternating runs and the ratio.
#
#   bench/download_throughput.sh [BUILD_DIR] [FILES] [MEGABYTES] [RUNS]
#
# BUILD_DIR holds a Release build of zelnor and zelnor-standin (default build).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
files="${2:-4}"
megabytes="${3:-256}"
runs="${4:-5}"

source bench/lib.sh

# One account whose library holds FILES generated videos of MEGABYTES each.
python3 - "$files" "$megabytes" >"$scratch/scenario.json" <<'PY'
import json, sys
files, megabytes = int(sys.argv[1]), int(sys.argv[2])
assets = [{"id": f"BIG{i}", "filename": f"VID_{i:04d}.MOV", "date": 1714557600000 - i * 86400000,
           "versions": {"original": {"size": megabytes * 1024 * 1024}}} for i in range(files)]
print(json.dumps({"accounts": [{"apple_id": "bench@example.com", "password": "bench-password",
                                "libraries": [{"zone": "PrimarySync", "assets": assets}]}]}))
PY

start_standin "$build" --scenario "$scratch/scenario.json" --log "$scratch/requests.jsonl"

zelnor_run() {
  rm -rf "$scratch/z"
  "$build/zelnor" --password-provider parameter --no-progress-bar --log-level error \
    -u bench@example.com -p bench-password --cookie-directory "$scratch/cookies" -d "$scratch/z" </dev/null
}

# A first run signs in (later runs reuse the session) and tells the download URLs.
zelnor_run
mapfile -t urls < <(content_urls "$scratch/requests.jsonl")

curl_run() {
  rm -rf "$scratch/c" && mkdir -p "$scratch/c"
  local args=() i=0
  for url in "${urls[@]}"; do args+=(-o "$scratch/c/$i" "$url"); i=$((i + 1)); done
  curl -sS --fail "${args[@]}"
}

seconds() { date +%s.%N; }
zelnor_times=()
curl_times=()
for _ in $(seq 1 "$runs"); do
  start=$(seconds); zelnor_run; zelnor_times+=("$(echo "$(seconds) - $start" | bc)")
  start=$(seconds); curl_run; curl_times+=("$(echo "$(seconds) - $start" | bc)")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
total_mb=$((files * megabytes))
z=$(median "${zelnor_times[@]}")
c=$(median "${curl_times[@]}")
echo "files: $files x $megabytes MiB, runs: $runs"
echo "zelnor: median $z s ($(echo "$total_mb / $z" | bc) MiB/s)"
echo "curl:   median $c s ($(echo "$total_mb / $c" | bc) MiB/s)"
echo "zelnor reaches $(echo "scale=1; 100 * $c / $z" | bc)% of curl's throughput"

#!/usr/bin/env bash
# A first sync of many photo-sized files from a content network that waits
# before each first byte and caps each connection: zelnor at 1, 4, 8 and 16
# parallel downloads against curl --parallel on the same URLs, in one run.
# Prints wall times, throughput ratios and peak memory.
#
#   bench/parallel_download.sh [BUILD_DIR] [FILES] [LATENCY_MS] [RATE_BYTES_PER_S]
#
# BUILD_DIR holds a Release build of zelnor and zelnor-standin (default
# build-release). Defaults: 500 files of 1-3 MB, 80 ms, 8 MB/s.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
files="${2:-500}"
latency="${3:-80}"
rate="${4:-8000000}"
levels=(1 4 8 16)

source bench/lib.sh

# FILES photos of 1 to 3 MB (fixed sizes, so every run fetches the same bytes),
# and a pace on the download URLs only: listing pages are not slowed.
python3 - "$files" "$latency" "$rate" >"$scratch/scenario.json" <<'PY'
import json, random, sys
files, latency, rate = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(1)
assets = [{"id": f"P{i}", "filename": f"IMG_{i:05d}.JPG", "date": 1714557600000 - i * 60000,
           "versions": {"original": {"size": rng.randint(1000000, 3000000)}}} for i in range(files)]
print(json.dumps({"accounts": [{"apple_id": "bench@example.com", "password": "bench-password",
                                "libraries": [{"zone": "PrimarySync", "assets": assets}]}],
                  "faults": [{"kind": "pace", "path": "/content/", "delay_ms": latency, "rate": rate}]}))
PY

start_standin "$build" --scenario "$scratch/scenario.json" --log "$scratch/requests.jsonl"

# Runs zelnor with N parallel downloads into an empty folder; prints "seconds peak_kib".
zelnor_run() {
  rm -rf "$scratch/z"
  /usr/bin/time -f '%e %M' -o "$scratch/time.txt" \
    "$build/zelnor" --password-provider parameter --no-progress-bar --log-level error \
    -u bench@example.com -p bench-password --cookie-directory "$scratch/cookies" -d "$scratch/z" \
    --parallel-downloads "$1" </dev/null
  local count
  count=$(find "$scratch/z" -type f -name '*.JPG' | wc -l)
  if [ "$count" -ne "$files" ]; then echo "zelnor at $1 fetched $count of $files files" >&2; exit 1; fi
  cat "$scratch/time.txt"
}

curl_run() {
  rm -rf "$scratch/c" && mkdir -p "$scratch/c"
  local args=() i=0
  for url in "${urls[@]}"; do args+=(-o "$scratch/c/$i" "$url"); i=$((i + 1)); done
  /usr/bin/time -f '%e %M' -o "$scratch/time.txt" \
    curl -sS --no-progress-meter --fail --parallel --parallel-immediate --parallel-max "$1" "${args[@]}"
  cat "$scratch/time.txt"
}

# A first run signs in (later runs reuse the session) and tells the download URLs.
zelnor_run 16 >/dev/null
mapfile -t urls < <(content_urls "$scratch/requests.jsonl")

declare -A z_time z_rss c_time
for n in "${levels[@]}"; do
  read -r z_time[$n] z_rss[$n] < <(zelnor_run "$n")
  read -r c_time[$n] _ < <(curl_run "$n")
done

megabytes=$(python3 -c "import json; print(round(sum(a['versions']['original']['size'] for a in json.load(open('$scratch/scenario.json'))['accounts'][0]['libraries'][0]['assets']) / 1e6))")
echo "$files files, $megabytes MB, ${latency} ms before the first byte, $rate bytes/s per connection"
printf '%-4s %10s %10s %14s %12s %12s\n' N zelnor_s curl_s zelnor/curl vs_zelnor_1 zelnor_RSS
for n in "${levels[@]}"; do
  printf '%-4s %10.2f %10.2f %14.2f %12.2f %9.1f MiB\n' "$n" "${z_time[$n]}" "${c_time[$n]}" \
    "$(echo "${c_time[$n]} / ${z_time[$n]}" | bc -l)" "$(echo "${z_time[1]} / ${z_time[$n]}" | bc -l)" \
    "$(echo "${z_rss[$n]} / 1024" | bc -l)"
done
echo "zelnor/curl: zelnor's throughput as a share of curl's at the same N (goal at 8: >= 0.9)"
echo "vs_zelnor_1: speed-up over one download at a time (goal at 8: >= 5)"

#!/usr/bin/env bash
# --verify over a synced library against sha256sum of the same files, side by
# side in one run: RUNS alternating runs of each (after one of each that is
# not counted), their median wall times, MB/s and the ratio. The files were
# just written, so all read them from the page cache: the figures compare
# zelnor's own work per byte and per file with the yardsticks', not disks.
# coreutils' sha256sum hashes in portable code; `openssl dgst -sha256` (the
# library zelnor hashes with, SHA instructions where the processor has them)
# runs beside them as a second yardstick.
#
#   bench/verify.sh [BUILD_DIR] [FILES] [BYTES] [RUNS]      (default: build-bench 10000 65536 5)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-bench}"
files="${2:-10000}"
bytes="${3:-65536}"
runs="${4:-5}"

source bench/lib.sh

photo_scenario "$files" "$bytes" >"$scratch/scenario.json"

start_standin "$build" --scenario "$scratch/scenario.json"
args=(--password-provider parameter --no-progress-bar -u bench@example.com -p bench-password
      --cookie-directory "$scratch/cookies" -d "$scratch/photos")
"$build/zelnor" "${args[@]}" --parallel-downloads 8 --log-level error </dev/null >/dev/null
# Verify reads without signing in: the stand-in is not needed any more.
stop_standin

verify_run() { "$build/zelnor" "${args[@]}" --verify --log-level info </dev/null >"$scratch/verify.log"; }
sha256sum_run() { find "$scratch/photos" -type f -name '*.JPG' -print0 | xargs -0 sha256sum >/dev/null; }
openssl_run() { find "$scratch/photos" -type f -name '*.JPG' -print0 | xargs -0 openssl dgst -sha256 >/dev/null; }

seconds() { date +%s.%N; }
verify_run
sha256sum_run
openssl_run
verify_times=()
sha_times=()
openssl_times=()
for _ in $(seq 1 "$runs"); do
  start=$(seconds); verify_run; verify_times+=("$(echo "$(seconds) - $start" | bc)")
  start=$(seconds); sha256sum_run; sha_times+=("$(echo "$(seconds) - $start" | bc)")
  start=$(seconds); openssl_run; openssl_times+=("$(echo "$(seconds) - $start" | bc)")
done
grep -q 'Verified .*: 0 changed, 0 missing' "$scratch/verify.log" || { cat "$scratch/verify.log" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
total=$(find "$scratch/photos" -type f -name '*.JPG' -printf '%s\n' | awk '{s += $1} END {print s}')
v=$(median "${verify_times[@]}")
s=$(median "${sha_times[@]}")
o=$(median "${openssl_times[@]}")
rate() { echo "scale=1; $total / 1000000 / $1" | bc; }
echo "$files files, $total bytes; $runs runs of each, alternating"
echo "zelnor --verify:    median $v s ($(rate "$v") MB/s)"
echo "sha256sum:          median $s s ($(rate "$s") MB/s)"
echo "openssl dgst:       median $o s ($(rate "$o") MB/s)"
echo "zelnor --verify reads at $(echo "scale=2; $s / $v" | bc) times the speed of sha256sum and" \
     "$(echo "scale=2; $o / $v" | bc) times that of openssl dgst"

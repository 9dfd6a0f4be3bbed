#!/usr/bin/env bash
# A cold walk of a large library whose listing answers slowly, through the
# program: `zelnor --only-print-filenames` at --parallel-listing 1, 4, 8 and
# 16 over a synthetic library whose every listing request (pages, counts,
# the indexing check) waits LATENCY_MS before its answer, side by side in
# one run. Prints wall time (sign-in included: the first run signs in, the
# others reuse its session), page queries (the stand-in counts them), the
# assets seen (each printed path's asset, against the stand-in's own list of
# the library), paths printed twice, peak memory, and the wall time against
# the floor of page queries x latency / N. The printed lists of every N are
# also compared with N = 1's, byte for byte.
#
#   bench/cold_walk.sh [BUILD_DIR] [ASSETS] [LATENCY_MS]
#
# BUILD_DIR holds a Release build of zelnor and zelnor-standin (default
# build-release). Defaults: 100,000 synthetic assets, 200 ms. Goal: N = 8
# within 1.5x of its floor, every asset seen exactly once.
# bench/cold_walk_client.sh measures the client library's walk alone.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
assets="${2:-100000}"
latency="${3:-200}"
levels=(1 4 8 16)

source bench/lib.sh

start_standin "$build" --synthetic "$assets"
"$build/zelnor-standin" --synthetic "$assets" --list-sizes >"$scratch/sizes"
# Sign in once, unpaced: the session is kept for the timed runs.
"$build/zelnor" --password-provider parameter --no-progress-bar --log-level error -u synthetic@example.com \
  -p synthetic-password --cookie-directory "$scratch/cookies" --auth-only </dev/null >/dev/null
curl -sS -X POST "$origin/__control/faults" \
  -d "{\"kind\": \"pace\", \"path\": \"/records/query\", \"delay_ms\": $latency}" >/dev/null

page_queries() {
  curl -sS "$origin/__control/counts" | python3 -c 'import json, sys; print(json.load(sys.stdin)["kinds"].get("page", 0))'
}

# "seen missing twice": assets of the library with a printed path, those
# without one, paths printed more than once.
seen_assets() {
  python3 - "$1" "$scratch/sizes" <<'PY'
import collections, os, re, sys
library = {os.path.splitext(line.split()[0])[0] for line in open(sys.argv[2])}
lines = collections.Counter(line.rstrip("\n") for line in open(sys.argv[1]))
seen = {re.match(r"(?:IMG|VID)_\d+", os.path.basename(path)).group(0) for path in lines}
print(len(seen & library), len(library - seen), sum(1 for n in lines.values() if n > 1))
PY
}

echo "$assets assets ($(cut -d' ' -f1 "$scratch/sizes" | sort -u | wc -l) in the stand-in's list), ${latency} ms per listing request"
printf '%-4s %9s %9s %9s %9s %7s %10s %9s %10s\n' N wall_s queries seen missing twice peak_MiB vs_floor same_as_1
for n in "${levels[@]}"; do
  curl -sS -X DELETE "$origin/__control/counts" >/dev/null
  /usr/bin/time -f '%e %M' -o "$scratch/time.txt" \
    "$build/zelnor" --password-provider parameter --no-progress-bar --log-level error -u synthetic@example.com \
    -p synthetic-password --cookie-directory "$scratch/cookies" -d "$scratch/photos" --only-print-filenames \
    --parallel-listing "$n" </dev/null >"$scratch/list-$n"
  read -r wall peak <"$scratch/time.txt"
  queries=$(page_queries)
  read -r seen missing twice < <(seen_assets "$scratch/list-$n")
  same=$(cmp -s "$scratch/list-1" "$scratch/list-$n" && echo yes || echo NO)
  printf '%-4s %9.2f %9d %9d %9d %7d %6.1f MiB %8.2fx %10s\n' "$n" "$wall" "$queries" "$seen" "$missing" "$twice" \
    "$(echo "$peak / 1024" | bc -l)" "$(echo "$wall / ($queries * $latency / 1000 / $n)" | bc -l)" "$same"
  if [ "$missing" -ne 0 ] || [ "$twice" -ne 0 ] || [ "$same" != yes ]; then
    echo "N=$n: $missing assets missing, $twice paths printed twice, same list as N = 1: $same" >&2
  fi
done
echo "vs_floor: wall time / (page queries x latency / N); goal at N = 8: <= 1.5"

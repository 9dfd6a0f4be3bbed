#!/usr/bin/env bash
# The client library's cold walk alone (bench/cold_walk.sh measures the
# program's): a large library whose listing answers slowly, every page
# query waiting LATENCY_MS before its answer. The walk one page at a time
# (PhotoAlbum::photos(), which walks that delete in iCloud as they go still
# use) and with N = 1, 4, 8, 16 pages in flight, side by side in one
# run. Prints wall time, page queries, assets handed out and distinct ones
# among them against the album's count, peak memory, and the wall time
# against the floor of page queries x latency / N.
#
#   bench/cold_walk_client.sh [BUILD_DIR] [ASSETS] [LATENCY_MS]
#
# BUILD_DIR holds a Release build (default build-release). Defaults: 100,000
# synthetic assets, 200 ms. Goal: N = 8 within 1.5x of its floor, every asset
# seen exactly once.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-release}"
assets="${2:-100000}"
latency="${3:-200}"
modes=(today 1 4 8 16)

source bench/lib.sh

start_standin "$build" --synthetic "$assets"
# Listing queries only (pages, counts, the indexing check): downloads are not part of a walk.
curl -sS -X POST "$origin/__control/faults" \
  -d "{\"kind\": \"pace\", \"path\": \"/records/query\", \"delay_ms\": $latency}" >/dev/null

page_queries() {
  curl -sS "$origin/__control/counts" | python3 -c 'import json, sys; print(json.load(sys.stdin)["kinds"].get("page", 0))'
}

echo "$assets assets, ${latency} ms per listing query"
printf '%-6s %9s %9s %9s %9s %9s %11s %10s\n' N wall_s queries handed distinct count peak_MiB vs_floor
for mode in "${modes[@]}"; do
  curl -sS -X DELETE "$origin/__control/counts" >/dev/null
  read -r wall handed seen count peak < <("$build/bench/cold_walk_bench" "$mode" "$scratch/cookies")
  queries=$(page_queries)
  n=$([ "$mode" = today ] && echo 1 || echo "$mode")
  floor=$(echo "$queries * $latency / 1000 / $n" | bc -l)
  printf '%-6s %9.2f %9d %9d %9d %9d %8.1f MiB %9.2fx\n' "$mode" "$wall" "$queries" "$handed" "$seen" "$count" \
    "$peak" \
    "$(echo "$wall / $floor" | bc -l)"
  if [ "$handed" -ne "$count" ] || [ "$seen" -ne "$count" ]; then
    echo "N=$mode handed out $handed assets, $seen distinct, of $count" >&2
  fi
done
echo "vs_floor: wall time / (page queries x latency / N); goal at N = 8: <= 1.5"

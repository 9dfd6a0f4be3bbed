#!/usr/bin/env bash
# Peak resident memory of a pass over a synthetic library whose files are all
# on disk, for the two passes that keep something per file: adoption of files
# from before the record (--record-existing) and the album pass after the walk
# (--album-folders), beside a plain pass, each with N listing pages in flight
# for every N of WALK_LISTING (default "1 4"). The goal: under 64 MiB at
# 1,000,000 assets for --record-existing, under 32 MiB for the plain pass.
#
#   bench/walk_memory.sh [BUILD_DIR] [ASSETS ...]      (default: build 100000)
#   WALK_LISTING="1 4 8" bench/walk_memory.sh build-bench 100000 1000000
#   WALK_PASSES="plain record-existing" bench/walk_memory.sh build-bench 1000000
#
# WALK_PASSES picks the passes (default all three: record-existing plain
# album-folders), for a quicker look at one of them at a million assets.
#
# The files are made sparse with the served lengths from a print-only listing,
# so nothing is downloaded. Every --record-existing run starts from an empty
# download record; the plain and album runs find every file in it.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
counts=("$@")
[ "${#counts[@]}" -gt 0 ] || counts=(100000)
read -r -a listings <<<"${WALK_LISTING:-1 4}"
passes=" ${WALK_PASSES:-record-existing plain album-folders} "

source bench/lib.sh

peak() {  # peak LABEL ARGS...: runs zelnor, prints the label, seconds and peak MiB
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$scratch/time" "$build/zelnor" "$@" </dev/null >"$scratch/$label.log"
  read -r seconds peak_kib <"$scratch/time"
  printf '  %-32s %8.1f s %8.1f MiB\n' "$label" "$seconds" "$(echo "$peak_kib / 1024" | bc -l)"
}

for count in "${counts[@]}"; do
  start_standin "$build" --synthetic "$count"
  args=(--password-provider parameter --no-progress-bar --log-level info -u synthetic@example.com
        -p synthetic-password --cookie-directory "$scratch/cookies-$count" -d "$scratch/photos-$count"
        --file-match-policy name-id7)
  "$build/zelnor" --only-print-filenames "${args[@]}" </dev/null >"$scratch/list"
  "$build/zelnor-standin" --synthetic "$count" --list-sizes >"$scratch/sizes"
  lay_out_listing "$scratch/list" "$scratch/sizes"
  echo "$count assets, $(wc -l <"$scratch/list") files:"
  for n in "${listings[@]}"; do
    [[ "$passes" == *" record-existing "* ]] || break
    rm -f "$scratch/cookies-$count"/*.downloads.db*
    peak "record-existing N=$n" "${args[@]}" --parallel-listing "$n" --record-existing
    echo "    ($(grep -c 'INFO     Adopted ' "$scratch/record-existing N=$n.log" || true) files adopted)"
  done
  for n in "${listings[@]}"; do
    [[ "$passes" == *" plain "* ]] || break
    peak "plain N=$n" "${args[@]}" --parallel-listing "$n" --full-walk
  done
  for n in "${listings[@]}"; do
    [[ "$passes" == *" album-folders "* ]] || break
    peak "album-folders N=$n" "${args[@]}" --parallel-listing "$n" --album-folders --full-walk
  done
  stop_standin
  rm -rf "$scratch/photos-$count" "$scratch/cookies-$count"
done

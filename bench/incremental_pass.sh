#!/usr/bin/env bash
# An incremental pass: every asset of a synthetic library is already on disk,
# so zelnor only walks the listing and finds each file present. Prints zelnor's
# own CPU time (user + system, the stand-in's not included) per asset, assets
# per second and the peak resident memory, which must stay flat as the library
# grows (the walk holds one page at a time).
#
#   bench/incremental_pass.sh [BUILD_DIR] [ASSETS ...]      (default: build 10000 100000)
#
# The local files are made empty from a print-only listing under the name-id7
# policy, which matches by name alone, so no file has to be downloaded first.
# With ZELNOR_BENCH_RECORD=full they get the served lengths instead (sparse)
# and one --record-existing run adopts them all, so the timed pass finds each
# file in a full download record, as after a first sync.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000 100000)

source bench/lib.sh
record="${ZELNOR_BENCH_RECORD:-empty}"

for count in "${sizes[@]}"; do
  start_standin "$build" --synthetic "$count"
  args=(--password-provider parameter --no-progress-bar -u synthetic@example.com -p synthetic-password
        --cookie-directory "$scratch/cookies-$count" -d "$scratch/photos-$count" --file-match-policy name-id7)

  "$build/zelnor" --only-print-filenames "${args[@]}" </dev/null >"$scratch/list"
  : >"$scratch/sizes"
  [ "$record" = full ] && "$build/zelnor-standin" --synthetic "$count" --list-sizes >"$scratch/sizes"
  lay_out_listing "$scratch/list" "$scratch/sizes"
  if [ "$record" = full ]; then
    "$build/zelnor" "${args[@]}" --record-existing </dev/null >"$scratch/adopt.log"
    adopted=$(grep -c 'Adopted ' "$scratch/adopt.log" || true)
    db=("$scratch/cookies-$count"/*.downloads.db)
    echo "$count assets: $adopted files adopted into the record, $(( $(stat -c %s "${db[0]}") / adopted )) bytes per file"
  fi
  # --full-walk: after the adoption the record keeps change tokens, and a
  # pass reading the changes would not walk at all.
  /usr/bin/time -f "%e %U %S %M" -o "$scratch/time" "$build/zelnor" "${args[@]}" --full-walk </dev/null >"$scratch/pass.log"
  read -r seconds user system peak_kib <"$scratch/time"
  downloads=$(grep -c ' Downloading /' "$scratch/pass.log" || true)
  cpu=$(echo "$user + $system" | bc)
  echo "$count assets, $record record: $seconds s, $(echo "$count / $seconds" | bc) assets/s," \
       "CPU $cpu s ($user user + $system system), $(echo "scale=1; $cpu * 1000000 / $count" | bc) us/asset," \
       "peak $(echo "scale=1; $peak_kib / 1024" | bc) MiB, $downloads downloads"

  stop_standin
  rm -rf "$scratch/photos-$count" "$scratch/cookies-$count"
done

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
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
shift || true
sizes=("$@")
[ "${#sizes[@]}" -gt 0 ] || sizes=(10000 100000)

source bench/lib.sh

for count in "${sizes[@]}"; do
  start_standin "$build" --synthetic "$count"
  args=(--password-provider parameter --no-progress-bar -u synthetic@example.com -p synthetic-password
        --cookie-directory "$scratch/cookies-$count" -d "$scratch/photos-$count" --file-match-policy name-id7)

  "$build/zelnor" --only-print-filenames "${args[@]}" </dev/null >"$scratch/list"
  python3 - "$scratch/list" <<'PY'
import os, sys
for line in open(sys.argv[1]):
    path = line.rstrip("\n")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
PY
  /usr/bin/time -f "%e %U %S %M" -o "$scratch/time" "$build/zelnor" "${args[@]}" </dev/null >"$scratch/pass.log"
  read -r seconds user system peak_kib <"$scratch/time"
  downloads=$(grep -c ' Downloading /' "$scratch/pass.log" || true)
  cpu=$(echo "$user + $system" | bc)
  echo "$count assets: $seconds s, $(echo "$count / $seconds" | bc) assets/s," \
       "CPU $cpu s ($user user + $system system), $(echo "scale=1; $cpu * 1000000 / $count" | bc) us/asset," \
       "peak $(echo "scale=1; $peak_kib / 1024" | bc) MiB, $downloads downloads"

  stop_standin
  rm -rf "$scratch/photos-$count"
done

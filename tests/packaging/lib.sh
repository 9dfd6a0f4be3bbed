# Helpers of the packaging tests: a scratch folder, the stand-in service and
# one run of an installed zelnor against it. Sourced, not run.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

scratch=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# wait_for_line FILE PATTERN: the first line of FILE matching the extended
# regular expression, within a minute.
wait_for_line() {
  local line
  for _ in $(seq 600); do
    line=$(grep -m1 -E "$2" "$1" 2>/dev/null || true)
    if [[ -n $line ]]; then echo "$line"; return 0; fi
    sleep 0.1
  done
  cat "$1" >&2 || true
  fail "no line matching '$2' in $1"
}

# start_standin BUILD_DIR: serves the sample library; sets $origin.
start_standin() {
  "$1/zelnor-standin" --sample > "$scratch/standin.out" 2>&1 &
  pids+=($!)
  local line
  line=$(wait_for_line "$scratch/standin.out" '^listening on 127\.0\.0\.1:[0-9]+$')
  origin="http://${line#listening on }"
}

# sync_through_web_page ZELNOR SHARE_DIR: runs ZELNOR from another folder with
# the password asked on the web page; checks that the page and its static
# files come from SHARE_DIR (the installed data), posts the password and
# expects the sample library on disk and status 0.
sync_through_web_page() {
  local zelnor=$1 share=$2
  local marker="/* installed copy $RANDOM$RANDOM */"
  echo "$marker" >> "$share/static/style/style.css"
  mkdir -p "$scratch/elsewhere"
  (
    cd "$scratch/elsewhere"
    ZELNOR_SERVICE_ORIGIN=$origin ZELNOR_WEBUI_ADDRESS=127.0.0.1:0 \
      timeout 300 "$zelnor" --no-progress-bar --log-level info \
      --password-provider webui -u demo@example.com -d "$scratch/photos" \
      --cookie-directory "$scratch/cookies" > "$scratch/zelnor.out" 2>&1
    echo $? > "$scratch/zelnor.status"
  ) &
  pids+=($!)
  local line page
  line=$(wait_for_line "$scratch/zelnor.out" 'Web UI listening on http://127\.0\.0\.1:[0-9]+/')
  page=$(grep -oE 'http://127\.0\.0\.1:[0-9]+/' <<< "$line")
  local body
  body=$(curl -fsS "$page") || fail "the page did not load"
  grep -q '<!doctype html>' <<< "$body" || fail "the page did not load"
  body=$(curl -fsS "${page}static/style/style.css") || fail "the style sheet did not load"
  grep -qF "$marker" <<< "$body" || fail "the style sheet is not the installed one"
  curl -fsS -o /dev/null "${page}static/bootstrap/5.3.3/css/bootstrap.min.css" ||
    fail "bootstrap did not load"
  curl -fsS -o /dev/null "${page}static/htmx/v2.0.0/htmx.min.js" || fail "htmx did not load"
  for _ in $(seq 600); do
    if curl -fsS -o /dev/null -d password=demo-password "${page}password" 2>/dev/null; then break; fi
    sleep 0.1
  done
  for _ in $(seq 3000); do
    [[ -f $scratch/zelnor.status ]] && break
    sleep 0.1
  done
  [[ -f $scratch/zelnor.status ]] || fail "zelnor did not finish"
  local status
  status=$(cat "$scratch/zelnor.status")
  [[ $status == 0 ]] || { cat "$scratch/zelnor.out" >&2; fail "zelnor ended with status $status"; }
  local files
  files=$(find "$scratch/photos" -type f -name '*.JPG' -o -type f -name '*.jpg' | wc -l)
  (( files > 0 )) || { cat "$scratch/zelnor.out" >&2; fail "nothing was downloaded"; }
  if find "$scratch/photos" -name '*.part' | grep -q .; then fail "a .part file was left"; fi
}

# check_man_page BIN_DIR PAGE: with BIN_DIR first on PATH and no MANPATH, as
# after an install, `man zelnor` finds PAGE and shows its NAME line.
check_man_page() {
  local found text
  found=$(unset MANPATH; PATH="$1:$PATH" man -w zelnor 2>&1) || fail "man -w zelnor: $found"
  [[ $found == "$2" ]] || fail "man zelnor finds '$found', not $2"
  text=$(unset MANPATH; PATH="$1:$PATH" MANWIDTH=200 LC_ALL=C man zelnor 2>&1) || fail "man zelnor: $text"
  grep -qF 'zelnor - keep local copies of iCloud Photos libraries in step' <<< "$text" ||
    fail "man zelnor does not show zelnor's page"
}

# Sourced by the bench scripts after they `cd` to the repository root: a
# scratch folder that goes on exit, and the stand-in on a free port.
# Sets `scratch`; start_standin also sets `origin`.

scratch="$(mktemp -d)"
standin_pid=""

stop_standin() {
  if [ -n "$standin_pid" ]; then
    kill "$standin_pid" 2>/dev/null && wait "$standin_pid" 2>/dev/null || true
  fi
  standin_pid=""
}
trap 'stop_standin; rm -rf "$scratch"' EXIT

# start_standin BUILD_DIR [ARG ...]: starts BUILD_DIR/zelnor-standin with the
# ARGs and waits until it listens; points zelnor at it through
# ZELNOR_SERVICE_ORIGIN.
start_standin() {
  local build="$1"
  shift
  "$build/zelnor-standin" "$@" --port 0 >"$scratch/standin.out" &
  standin_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^listening on ' "$scratch/standin.out" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '^listening on ' "$scratch/standin.out"; then
    echo "the stand-in did not start: $(cat "$scratch/standin.out")" >&2
    exit 1
  fi
  origin="http://$(sed -n 's/^listening on //p' "$scratch/standin.out")"
  export ZELNOR_SERVICE_ORIGIN="$origin"
}

# content_urls REQUEST_LOG: the download URLs the stand-in served, once each,
# in the order first asked for.
content_urls() {
  python3 - "$1" "$origin" <<'PY'
import json, sys
seen = set()
for line in open(sys.argv[1]):
    path = json.loads(line)["path"]
    if path.startswith("/content/") and path not in seen:
        seen.add(path)
        print(sys.argv[2] + path)
PY
}

# photo_scenario FILES BYTES: a scenario of FILES photos of BYTES each, one
# every two hours (about 12 a day folder, 360 a month folder), on stdout.
photo_scenario() {
  python3 - "$1" "$2" <<'PY'
import json, sys
files, size = int(sys.argv[1]), int(sys.argv[2])
assets = [{"id": f"P{i}", "filename": f"IMG_{i:05d}.JPG", "date": 1714557600000 - i * 7200000,
           "versions": {"original": {"size": size}}} for i in range(files)]
print(json.dumps({"accounts": [{"apple_id": "bench@example.com", "password": "bench-password",
                                "libraries": [{"zone": "PrimarySync", "assets": assets}]}]}))
PY
}

# lay_out_listing LIST SIZES: makes every path of LIST (a print-only listing
# under the name-id7 policy) as a file, sparse with the length SIZES (the
# stand-in's --list-sizes) gives its version, or empty when SIZES is empty:
# a synthetic library on disk without downloading it.
lay_out_listing() {
  python3 - "$1" "$2" <<'PY'
import os, re, sys
sizes = {}
for line in open(sys.argv[2]):
    filename, prefix, length = line.split()
    sizes[(os.path.splitext(filename)[0], prefix)] = int(length)
for line in open(sys.argv[1]):
    path = line.rstrip("\n")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    open(path, "wb").close()
    if sizes:
        stem = re.match(r"(?:IMG|VID)_\d+", os.path.basename(path)).group(0)
        prefix = "resOriginalVidCompl" if path.endswith("_HEVC.MOV") else "resOriginal"
        os.truncate(path, sizes[(stem, prefix)])
PY
}

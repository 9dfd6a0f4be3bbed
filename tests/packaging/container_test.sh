#!/usr/bin/env bash
# The container image as a NAS user gets it: scripts/container-image builds it
# on a Debian base made with mmdebstrap, taking the program from the Release
# tree; then, inside the image (buildah run --isolation chroot, in a network
# namespace of the test's own with the stand-in, so port 8080 is free):
# --version and the libraries, a sync into a bound /photos as PUID:PGID with
# every file owned by them, a second run that downloads nothing, watch mode
# with the health check, the host-name check and SIGTERM, and the entry
# point's refusals, one line each. arm64 only on request (see the end).
# Needs root, buildah and mmdebstrap; exits 77 (skipped) with one line when
# they are missing or cannot work here.
# Usage: container_test.sh STANDIN_DIR [RELEASE_DIR]
#   RELEASE_DIR: by default $ZELNOR_RELEASE_BUILD_DIR, else build-release
source "$(dirname "$0")/lib.sh"
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
standin_dir=$(cd "$1" && pwd)
release_arg=${2:-${ZELNOR_RELEASE_BUILD_DIR:-$source_dir/build-release}}

skip() {
  echo "SKIPPED: $*"
  exit 77
}

release=$(cd "$release_arg" 2> /dev/null && pwd) ||
  skip "no Release tree at $release_arg (./scripts/test builds build-release)"
[[ -x $release/zelnor ]] || skip "no program in the Release tree $release (./scripts/test builds it)"
((EUID == 0)) || skip "needs root (mmdebstrap, buildah mount, chown in the image)"
for tool in buildah mmdebstrap ip; do
  command -v "$tool" > /dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done

# A storage of the test's own: nothing of the machine's images is touched,
# and everything goes with the scratch folder.
mkdir -p "$scratch/storage" "$scratch/run"
cat > "$scratch/storage.conf" << EOF
[storage]
driver = "overlay"
graphroot = "$scratch/storage"
runroot = "$scratch/run"
EOF
export CONTAINERS_STORAGE_CONF=$scratch/storage.conf
own_storage=no
netns=zelnor-container-test-$$
# kill_tree PID: PID and everything below it (a buildah run's processes do
# not all go with it).
kill_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1"); do kill_tree "$child"; done
  kill -KILL "$1" 2> /dev/null || true
}
cleanup_container() {
  # The shell's notes on the jobs killed here say nothing.
  exec 2> /dev/null
  for pid in "${pids[@]}"; do kill_tree "$pid"; done
  wait 2> /dev/null || true
  ip netns delete "$netns" 2> /dev/null || true
  if [[ $own_storage == yes ]]; then
    buildah rm --all > /dev/null 2>&1 || true
    buildah rmi --all --force > /dev/null 2>&1 || true
  fi
  # Layers still mounted (a killed run) would keep rm from the scratch folder.
  findmnt -rn -o TARGET | grep -F "$scratch/" | sort -r | xargs -r umount -l 2> /dev/null || true
  rm -rf "$scratch"
}
trap cleanup_container EXIT

ip netns add "$netns" 2> /dev/null || skip "cannot make a network namespace (ip netns add)"
ip netns exec "$netns" ip link set lo up
in_netns() { ip netns exec "$netns" "$@"; }

# The storage must be the test's own before anything is removed from it.
graph_root=$(buildah info --format '{{.store.GraphRoot}}' 2> "$scratch/info.err") ||
  skip "buildah cannot work here: $(head -1 "$scratch/info.err")"
[[ $graph_root == "$scratch/storage" ]] || fail "buildah ignores CONTAINERS_STORAGE_CONF (storage $graph_root)"
own_storage=yes
# Can buildah run a command at all here (chroot isolation, overlay storage)?
probe=$(buildah from scratch 2> "$scratch/probe.err") ||
  skip "buildah cannot work here: $(head -1 "$scratch/probe.err")"
buildah rm "$probe" > /dev/null

# ---- the runtime package list is the program's libraries ----
# What dpkg-shlibdeps finds for the Debian package: the packages holding the
# libraries the program names (NEEDED), through the paths they resolve to.
# owner_of PATH: the package of a library path, whichever of the merged /usr
# names dpkg knows it by.
owner_of() {
  local real
  real=$(readlink -f "$1")
  for path in "$1" "$real" "/usr$real" "${real#/usr}"; do
    dpkg -S "$path" 2> /dev/null && return 0
  done
  echo "NONE: $1"
}
direct=$(
  for lib in $(readelf -d "$release/zelnor" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$release/zelnor" | awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3}')
    [[ -n $path ]] || continue   # the dynamic loader itself, libc6's
    owner_of "$path"
  done | sed 's/:.*//' | sort -u
)
if grep -q NONE <<< "$direct"; then fail "a library of the program belongs to no package: $direct"; fi
listed=$(sed 's/#.*//; /^[[:space:]]*$/d' "$source_dir/packaging/runtime-packages" | sort -u)
if [[ $listed != "$direct" ]]; then
  diff <(echo "$listed") <(echo "$direct") >&2 || true
  fail "packaging/runtime-packages (<) is not the packages of the program's libraries (>)"
fi

# ---- the image, as a user builds it ----
image=localhost/zelnor-test:latest
"$source_dir/scripts/container-image" --local-base --prebuilt "$release" --tag "$image" \
  > "$scratch/image.out" 2>&1 || {
  tail -40 "$scratch/image.out" >&2
  if grep -q 'making .* with mmdebstrap' "$scratch/image.out" && ! buildah images -q | grep -q .; then
    skip "mmdebstrap could not make a base from Debian's mirror"
  fi
  fail "scripts/container-image failed"
}
grep -qF "container-image: built $image" "$scratch/image.out" ||
  { cat "$scratch/image.out" >&2; fail "scripts/container-image did not say where the image is"; }

config=$(buildah inspect --type image "$image")
read_config() { python3 -c "import json,sys; c=json.load(sys.stdin); print(json.dumps($1))" <<< "$config"; }
entrypoint_json=$(read_config 'c["Docker"]["config"]["Entrypoint"]')
mapfile -t entrypoint < <(read_config 'c["Docker"]["config"]["Entrypoint"]' | python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)))')
[[ ${entrypoint[0]} == /usr/bin/tini ]] || fail "the entry point does not start with tini: $entrypoint_json"
mapfile -t healthcheck < <(read_config 'c["Docker"]["config"]["Healthcheck"]["Test"]' | python3 -c 'import json,sys; print("\n".join(json.load(sys.stdin)))')
[[ ${healthcheck[0]} == CMD ]] || fail "no health check command: ${healthcheck[*]}"
healthcheck=("${healthcheck[@]:1}")
[[ $(read_config 'sorted(c["Docker"]["config"]["Volumes"])') == '["/config", "/photos"]' ]] ||
  fail "volumes: $(read_config 'c["Docker"]["config"]["Volumes"]')"
[[ $(read_config 'list(c["Docker"]["config"]["ExposedPorts"])') == '["8080/tcp"]' ]] ||
  fail "exposed ports: $(read_config 'c["Docker"]["config"]["ExposedPorts"]')"

container=$(buildah from "$image")
# buildah run mounts an empty volume of its own at each VOLUME, and which of
# that and a -v bind on the same path wins is left to chance; docker and
# podman put the bind there. The working container drops the two.
buildah config --volume /config- --volume /photos- "$container"
# in_image [buildah run options...] -- COMMAND...: COMMAND's output and
# status, as the line "status N" at the end (buildah's own lines kept out).
in_image() {
  local -a options=()
  while [[ $1 != -- ]]; do options+=("$1"); shift; done
  shift
  # A run that hangs (a refusal that did not come) is stopped after a minute.
  timeout -k 5 60 ip netns exec "$netns" buildah run --isolation chroot "${options[@]}" "$container" \
    /bin/sh -c '"$@" 2>&1; echo "status $?"' sh "$@" || echo "status of buildah run or timeout: $?"
}
status_of() { sed -n '$s/^status //p' <<< "$1"; }
body_of() { sed '$d' <<< "$1"; }

# ---- the program, its libraries and files ----
out=$(in_image -- zelnor --version)
[[ $(status_of "$out") == 0 ]] && grep -q '^version:' <<< "$out" || fail "zelnor --version in the image: $out"
out=$(in_image -- ldd /usr/bin/zelnor)
grep -q 'not found' <<< "$out" && fail "libraries missing in the image: $out"
for file in /usr/share/man/man1/zelnor.1.gz /usr/share/zelnor/static/htmx/v2.0.0/htmx.min.js \
    /usr/share/doc/zelnor/copyright /usr/share/zoneinfo/Asia/Tokyo /etc/ssl/certs/ca-certificates.crt; do
  out=$(in_image -- test -f "$file")
  [[ $(status_of "$out") == 0 ]] || fail "not in the image: $file"
done

start_standin_in_netns() {
  in_netns "$standin_dir/zelnor-standin" --sample > "$scratch/standin.out" 2>&1 &
  pids+=($!)
  local line
  line=$(wait_for_line "$scratch/standin.out" '^listening on 127\.0\.0\.1:[0-9]+$')
  origin="http://${line#listening on }"
}
start_standin_in_netns

photos=$scratch/photos config_dir=$scratch/config
# Root-owned and empty, as a runtime makes a missing bind-mount source.
mkdir "$photos" "$config_dir"
binds=(-v "$photos:/photos" -v "$config_dir:/config")
as_nas_user=(-e PUID=1234 -e PGID=1234 -e "ZELNOR_SERVICE_ORIGIN=$origin")

# ---- one pass as 1234:1234, then a second one that finds everything ----
out=$(in_image "${binds[@]}" "${as_nas_user[@]}" -e APPLE_ID=demo@example.com -e WATCH_INTERVAL=0 \
  -- "${entrypoint[@]}" --password-provider parameter -p demo-password --log-level info)
[[ $(status_of "$out") == 0 ]] || fail "the first pass ended with $(status_of "$out"): $out"
summary=$(grep 'Summary:' <<< "$out") || fail "no summary: $out"
[[ $summary =~ Summary:\ [0-9]+\ assets?,\ ([0-9]+)\ files?\ downloaded,\ 0\ already\ present,\ 0\ failed ]] &&
  ((BASH_REMATCH[1] > 0)) ||
  fail "the first pass: $summary"
grep -q 'Web UI listening on http://0\.0\.0\.0:8080/' <<< "$out" || fail "the page is not on 0.0.0.0:8080: $out"
files=$(find "$photos" -type f | wc -l)
((files > 0)) || fail "nothing in /photos"
[[ -s $config_dir/demoexamplecom.session ]] || fail "no session in /config: $(ls -la "$config_dir")"
not_theirs=$(find "$photos" "$config_dir" \( ! -user 1234 -o ! -group 1234 \) -printf '%u:%g %p\n')
[[ -z $not_theirs ]] || fail "not owned by 1234:1234: $not_theirs"
before=$(find "$photos" -printf '%i %s %T@ %p\n' | sort)

# The second pass takes its account and pass setting from /config/zelnor.env
# (root's, unreadable to the user), the environment winning over the file;
# the saved session signs in without a password.
printf '# written by the test\nAPPLE_ID="demo@example.com"\nWATCH_INTERVAL=600\n' > "$config_dir/zelnor.env"
chmod 0600 "$config_dir/zelnor.env"
out=$(in_image "${binds[@]}" "${as_nas_user[@]}" -e WATCH_INTERVAL=0 -- "${entrypoint[@]}" --log-level info)
[[ $(status_of "$out") == 0 ]] || fail "the second pass ended with $(status_of "$out"): $out"
summary=$(grep 'Summary:' <<< "$out") || fail "no summary in the second pass: $out"
# (A pass that reads the library's changes finds nothing to look at.)
[[ $summary == *" 0 files downloaded, "*", 0 failed"* ]] ||
  fail "the second pass ($files files on disk): $summary"
[[ $before == "$(find "$photos" -printf '%i %s %T@ %p\n' | sort)" ]] || fail "the second pass changed /photos"
rm "$config_dir/zelnor.env"

# ---- TZ reaches the program: its version line's time is local time ----
out=$(in_image "${binds[@]}" "${as_nas_user[@]}" -e TZ=Asia/Tokyo -- "${entrypoint[@]}" --version)
[[ $(status_of "$out") == 0 && $out == *JST* ]] || fail "TZ=Asia/Tokyo is not the program's time zone: $out"

# ---- watch mode: the health check, the host names, the user, SIGTERM ----
in_netns buildah run --isolation chroot "${binds[@]}" "${as_nas_user[@]}" -e APPLE_ID=demo@example.com \
  -e ZELNOR_WEBUI_HOSTS=nas.example "$container" "${entrypoint[@]}" --log-level info \
  > "$scratch/watch.out" 2>&1 &
watch_pid=$!
pids+=("$watch_pid")
wait_for_line "$scratch/watch.out" 'Summary:' > /dev/null
# descendant PID NAME: the process NAME below PID (ours), by parent links.
descendant() {
  local pid=$1 child
  for child in $(ps -o pid= --ppid "$pid"); do
    if [[ $(cat "/proc/$child/comm" 2> /dev/null) == "$2" ]]; then echo "$child"; return 0; fi
    descendant "$child" "$2" && return 0
  done
  return 1
}
zelnor_pid=$(descendant "$watch_pid" zelnor) || fail "no zelnor process below the run"
tini_pid=$(descendant "$watch_pid" tini) || fail "no tini process below the run"
[[ $(ps -o ppid= -p "$zelnor_pid" | tr -d ' ') == "$tini_pid" ]] || fail "zelnor is not tini's child"
status=$(cat "/proc/$zelnor_pid/status")
grep -qP '^Uid:\t1234\t1234\t1234\t1234$' <<< "$status" || fail "zelnor's user: $(grep Uid <<< "$status")"
grep -qP '^Gid:\t1234\t1234\t1234\t1234$' <<< "$status" || fail "zelnor's group: $(grep Gid <<< "$status")"
grep -qP '^Groups:\t?\s*$' <<< "$status" || fail "zelnor keeps groups: $(grep Groups <<< "$status")"
grep -qP '^CapEff:\t0+$' <<< "$status" || fail "zelnor keeps capabilities: $(grep CapEff <<< "$status")"
tr '\0' ' ' < "/proc/$zelnor_pid/cmdline" | grep -q -- '--watch-with-interval 3600 ' ||
  fail "not watching every hour: $(tr '\0' ' ' < "/proc/$zelnor_pid/cmdline")"

out=$(in_image -- "${healthcheck[@]}")
[[ $(status_of "$out") == 0 && $(body_of "$out") == ok ]] || fail "the health check: $out"
code=$(in_netns curl -s -o /dev/null -w '%{http_code}' -H 'Host: nas.example:8080' http://127.0.0.1:8080/)
[[ $code == 200 ]] || fail "the page refuses the host named in ZELNOR_WEBUI_HOSTS: $code"
code=$(in_netns curl -s -o /dev/null -w '%{http_code}' -H 'Host: elsewhere.example:8080' http://127.0.0.1:8080/)
[[ $code == 421 ]] || fail "the page answers a host not named: $code"

kill -TERM "$tini_pid"
for _ in $(seq 50); do
  kill -0 "$watch_pid" 2> /dev/null || break
  sleep 0.1
done
kill -0 "$watch_pid" 2> /dev/null && fail "SIGTERM did not stop the container within 5 seconds"
kill -0 "$zelnor_pid" 2> /dev/null && fail "zelnor outlived SIGTERM"
out=$(in_image -- "${healthcheck[@]}")
[[ $(status_of "$out") == 1 ]] || fail "the health check passes with nothing running: $out"

# ---- unhealthy, with the reason, while the page waits for a password ----
mkdir "$scratch/new-config"
in_netns buildah run --isolation chroot -v "$scratch/new-config:/config" "${as_nas_user[@]}" \
  -e APPLE_ID=demo@example.com "$container" "${entrypoint[@]}" > "$scratch/waiting.out" 2>&1 &
waiting_pid=$!
pids+=("$waiting_pid")
wait_for_line "$scratch/waiting.out" 'Web UI listening on' > /dev/null
for _ in $(seq 50); do
  out=$(in_image -- "${healthcheck[@]}")
  [[ $out == *waiting* ]] && break
  sleep 0.2
done
[[ $(status_of "$out") == 1 && $(body_of "$out") == "demo@example.com: waiting for a password"* ]] ||
  fail "the health check while a password is awaited: $out"
kill -TERM "$(descendant "$waiting_pid" tini)"

# ---- the entry point's refusals: status 2 and one line saying why ----
mkdir "$scratch/theirs"
touch "$scratch/theirs/photo.jpg"   # root's, not empty: never handed over
mkdir "$scratch/bad-config"
printf 'APPLE_ID=demo@example.com\nLD_PRELOAD=/config/x.so\n' > "$scratch/bad-config/zelnor.env"
cases=(
  "no Apple ID|-e PUID=1234|zelnor-container: no Apple ID: set APPLE_ID"
  "PUID not a number|-e PUID=abc -e APPLE_ID=a@example.com|zelnor-container: PUID must be a number"
  "PUID of root|-e PUID=0 -e APPLE_ID=a@example.com|zelnor-container: PUID=0 would run zelnor as root"
  "PGID not a number|-e PUID=1234 -e PGID=-5 -e APPLE_ID=a@example.com|zelnor-container: PGID must be a number"
  "PGID of root|-e PUID=1234 -e PGID=0 -e APPLE_ID=a@example.com|zelnor-container: PGID=0 would run zelnor as root"
  "unknown time zone|-e PUID=1234 -e TZ=Mars/Olympus -e APPLE_ID=a@example.com|zelnor-container: TZ=Mars/Olympus is not a time zone"
  "interval not a number|-e PUID=1234 -e WATCH_INTERVAL=hourly -e APPLE_ID=a@example.com|zelnor-container: WATCH_INTERVAL must be a number"
  "photos not writable|-e PUID=1234 -e APPLE_ID=a@example.com -v $scratch/theirs:/photos|zelnor-container: /photos is not writable by user 1234"
  "a name zelnor.env may not set|-e PUID=1234 -v $scratch/bad-config:/config|zelnor-container: /config/zelnor.env line 2: LD_PRELOAD is not a setting"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name options expected <<< "$case"
  read -r -a option_words <<< "$options"
  [[ $options == *:/config* ]] || option_words+=(-v "$config_dir:/config")
  out=$(in_image "${option_words[@]}" -- "${entrypoint[@]}")
  body=$(body_of "$out")
  [[ $(status_of "$out") == 2 ]] || fail "$name: status $(status_of "$out"), expected 2: $out"
  [[ $(wc -l <<< "$body") == 1 && $body == "$expected"* ]] ||
    fail "$name: expected one line starting '$expected', got: $body"
done

# ---- arm64: the whole build under emulation, on request ----
# Only a source build can make an arm64 program here, and compiling under
# qemu takes far longer than this test may; ZELNOR_TEST_CONTAINER_ARM64=1 asks
# for it where binfmt emulation for aarch64 is registered.
if [[ ${ZELNOR_TEST_CONTAINER_ARM64:-} != 1 ]]; then
  echo "arm64: skipped (ZELNOR_TEST_CONTAINER_ARM64=1 builds and runs it where binfmt emulation is present)"
elif ! grep -qx enabled /proc/sys/fs/binfmt_misc/qemu-aarch64 2> /dev/null; then
  echo "arm64: skipped (no binfmt emulation for aarch64 here: install qemu-user-static and binfmt-support)"
else
  "$source_dir/scripts/container-image" --local-base --platform linux/arm64 --jobs 4 --tag "$image-arm64" \
    > "$scratch/image-arm64.out" 2>&1 || { tail -40 "$scratch/image-arm64.out" >&2; fail "the arm64 build failed"; }
  container=$(buildah from --arch arm64 "$image-arm64")
  out=$(in_image -- sh -c 'uname -m; zelnor --version')
  [[ $(status_of "$out") == 0 && $out == aarch64* && $out == *version:* ]] || fail "arm64 image: $out"
  echo "arm64: built and ran zelnor --version"
fi
echo "ok"

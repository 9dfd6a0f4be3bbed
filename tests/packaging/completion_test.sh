#!/usr/bin/env bash
# The generated bash completion, loaded into bash: options, fixed values and
# folders. Usage: completion_test.sh COMPLETION_FILE
source "$(dirname "$0")/lib.sh"
script=$1

mkdir -p "$scratch/dirs/alpha" "$scratch/dirs/another one" "$scratch/dirs/beta"
touch "$scratch/dirs/afile"

# complete WORD...: what the completion offers for the last word, one a line, sorted.
complete() {
  bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(( $# - 1 )); COMPREPLY=()
    _zelnor
    printf "%s\n" "${COMPREPLY[@]}"' complete "$script" "$@" | sort
}

check() {
  local expected=$1; shift
  local got
  got=$(complete "$@")
  [[ $got == "$expected" ]] || fail "completing '$*': expected [$expected] got [$got]"
}

nl=$'\n'
check "--skip-created-after${nl}--skip-created-before${nl}--skip-live-photos${nl}--skip-photos${nl}--skip-videos" zelnor --sk
check "--size" zelnor -u a --si
check "--parallel-downloads${nl}--parallel-listing" zelnor --para
check "--parallel-downloads" zelnor --parallel-d
check "--webui" zelnor --webu
check "thumb" zelnor --size th
check "debug${nl}error${nl}info" zelnor --log-level ""
check "cn${nl}com" zelnor --domain c
check "original" zelnor --live-photo-size or
check "webui" zelnor --password-provider w
check "console${nl}webui" zelnor --mfa-provider ""
check "name-id7${nl}name-size-dedup-with-suffix" zelnor --file-match-policy n
check "original${nl}suffix" zelnor --live-photo-mov-filename-policy ""
check "alternative${nl}as-is${nl}original" zelnor --align-raw ""
check "original" zelnor --size = or
check "$scratch/dirs/alpha${nl}$scratch/dirs/another one" zelnor -d "$scratch/dirs/a"
check "$scratch/dirs/alpha${nl}$scratch/dirs/another one" zelnor -u x --cookie-directory "$scratch/dirs/a"
check "$scratch/dirs/beta" zelnor --directory "$scratch/dirs/b"
check "" zelnor -u ""
check "" zelnor --recent 1
check "" zelnor
echo "ok"

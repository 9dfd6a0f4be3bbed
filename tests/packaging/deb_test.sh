#!/usr/bin/env bash
# cpack -G DEB makes zelnor_<version>_<arch>.deb; unpacked anywhere, its
# program prints its version and help and syncs from the stand-in with the
# web page's files found; lintian finds no errors.
# Usage: deb_test.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
build=$(cd "$1" && pwd)

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" \
  > "$scratch/cpack.out" 2>&1) || { cat "$scratch/cpack.out" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$scratch/out/zelnor_${version}_${arch}.deb"
[[ -f $deb ]] || { ls "$scratch/out" >&2; fail "no $deb"; }

depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libcurl* ]] || fail "dependencies not computed: $depends"
[[ $(dpkg-deb -f "$deb" Description) == *"iCloud Photos"* ]] || fail "no description"
contents=$(dpkg-deb -c "$deb")
for file in ./usr/bin/zelnor ./usr/share/man/man1/zelnor.1.gz \
    ./usr/share/bash-completion/completions/zelnor ./usr/share/doc/zelnor/copyright \
    ./usr/share/doc/zelnor/changelog.gz ./usr/share/doc/zelnor/examples/zelnor@.service \
    ./usr/share/zelnor/static/bootstrap/5.3.3/js/bootstrap.min.js; do
  grep -qF " $file" <<< "$contents" || fail "not in the package: $file"
done
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
for authors in 'The Bootstrap Authors' 'The htmx authors' 'Alexander Petros'; do
  grep -qF "$authors" "$root/usr/share/doc/zelnor/copyright" || fail "the copyright file lacks $authors"
done
# Whole outputs first: with pipefail, a grep -q that stops reading early would
# fail the program with SIGPIPE.
version_text=$("$root/usr/bin/zelnor" --version)
grep -q "^version:$version, commit sha:" <<< "$version_text" || fail "--version"
help_text=$(COLUMNS=80 "$root/usr/bin/zelnor" --help)
grep -q -- '--parallel-downloads' <<< "$help_text" || fail "--help"

start_standin "$build"
sync_through_web_page "$root/usr/bin/zelnor" "$root/usr/share/zelnor"

if command -v lintian > /dev/null; then
  lintian --allow-root --tag-display-limit 0 "$deb" > "$scratch/lintian.out" 2>&1 || true
  if grep -q '^E:' "$scratch/lintian.out"; then
    cat "$scratch/lintian.out" >&2
    fail "lintian reports errors"
  fi
  cat "$scratch/lintian.out"
fi
echo "ok"

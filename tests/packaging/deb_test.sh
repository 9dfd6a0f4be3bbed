#!/usr/bin/env bash
# cpack -G DEB makes zelnor_<version>_<arch>.deb; unpacked anywhere, its
# program prints its version and help, `man zelnor` finds its page, and it
# syncs from the stand-in with the web page's files found; lintian finds no
# errors. From a hardened (optimised) tree the packaged program also passes
# hardening-check and lintian has no hardening tags; sanitizer builds are not
# hardened and skip that part.
# Usage: deb_test.sh BUILD_DIR [STANDIN_DIR]  (the stand-in from BUILD_DIR unless given)
source "$(dirname "$0")/lib.sh"
build=$(cd "$1" && pwd)
standin_dir=$(cd "${2:-$1}" && pwd)

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" \
  > "$scratch/cpack.out" 2>&1) || { cat "$scratch/cpack.out" >&2; fail "cpack failed"; }
arch=$(dpkg --print-architecture)
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$scratch/out/zelnor_${version}_${arch}.deb"
[[ -f $deb ]] || { ls "$scratch/out" >&2; fail "no $deb"; }

[[ $(dpkg-deb -f "$deb" Maintainer) == "zelnor maintainers <zelnor@example.org>" ]] ||
  fail "maintainer: $(dpkg-deb -f "$deb" Maintainer)"
[[ -z $(dpkg-deb -f "$deb" Homepage) ]] || fail "a placeholder homepage is left"
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libc6* && $depends == *libcurl* ]] || fail "dependencies not computed: $depends"
# The keyring's library is loaded at run time, out of the library scan's sight.
[[ $depends == *libsecret-1-0* ]] || fail "the keyring library is not a dependency: $depends"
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
# Loaded only when the keyring is used, so a run without it maps none of GLib.
if readelf -d "$root/usr/bin/zelnor" | grep -qE 'NEEDED.*(libsecret|libglib|libgio)'; then
  fail "zelnor links the keyring's libraries at start"
fi
for authors in 'The Bootstrap Authors' 'The htmx authors' 'Alexander Petros' 'The zelnor developers'; do
  grep -qF "$authors" "$root/usr/share/doc/zelnor/copyright" || fail "the copyright file lacks $authors"
done
# zelnor's own files are under the MIT licence (Expat in the copyright format).
own=$(grep -A2 -x 'Files: \*' "$root/usr/share/doc/zelnor/copyright")
grep -qx 'License: Expat' <<< "$own" || fail "the copyright file does not give zelnor's licence"

hardened=no
grep -qx 'ZELNOR_HARDENED:INTERNAL=ON' "$build/CMakeCache.txt" && hardened=yes
if [[ $hardened == yes ]]; then
  # Debian 12's flags do not turn on control-flow protection.
  hardening-check --nocfprotection "$root/usr/bin/zelnor" > "$scratch/hardening.out" 2>&1 ||
    { cat "$scratch/hardening.out" >&2; fail "hardening-check failed on the packaged program"; }
else
  echo "not a hardened build (sanitizers or no optimisation): hardening not checked"
fi
# Whole outputs first: with pipefail, a grep -q that stops reading early would
# fail the program with SIGPIPE.
version_text=$("$root/usr/bin/zelnor" --version)
grep -q "^version:$version, commit sha:" <<< "$version_text" || fail "--version"
help_text=$(COLUMNS=80 "$root/usr/bin/zelnor" --help)
grep -q -- '--parallel-downloads' <<< "$help_text" || fail "--help"

check_man_page "$root/usr/bin" "$root/usr/share/man/man1/zelnor.1.gz"

start_standin "$standin_dir"
sync_through_web_page "$root/usr/bin/zelnor" "$root/usr/share/zelnor"

if command -v lintian > /dev/null; then
  lintian --allow-root --tag-display-limit 0 "$deb" > "$scratch/lintian.out" 2>&1 || true
  if grep -q '^E:' "$scratch/lintian.out"; then
    cat "$scratch/lintian.out" >&2
    fail "lintian reports errors"
  fi
  if [[ $hardened == yes ]] && grep -q 'hardening-' "$scratch/lintian.out"; then
    cat "$scratch/lintian.out" >&2
    fail "lintian reports missing hardening"
  fi
  cat "$scratch/lintian.out"
fi
echo "ok"

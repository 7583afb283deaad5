#!/bin/sh
# Builds the Debian package from a release build, checks its fields and
# file list, runs lintian on it, unpacks it into a temporary root and runs
# the unpacked program.
# Usage: package.sh <source dir> <release build dir>
set -eu
src=$1
build=$2
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELNOST_TESTS=OFF >/dev/null
fi
if grep -q '^TARVELNOST_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
  echo "$build is a sanitizer build; the package needs a release build"; exit 1
fi
ninja -C "$build" tarvelnost-cli docs >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
deb=$build/tarvelnost-cli_${version}_amd64.deb
rm -f "$deb"
(cd "$build" && cpack -G DEB >/dev/null 2>&1) || { echo "cpack failed"; exit 1; }
[ -f "$deb" ] || { echo "no $deb"; ls "$build"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*"; status=1; }

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tarvelnost-cli ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
echo "$(field Depends)" | grep -Eq '^(libc6( \(>= [0-9.]+\))?, libcurl4|libcurl4, libc6( \(>= [0-9.]+\))?)$' ||
  fail "Depends: $(field Depends)"
[ "$(field Recommends)" = "libcap2-bin, sudo" ] || fail "Recommends: $(field Recommends)"
[ "$(field Suggests)" = "libglib2.0-bin" ] || fail "Suggests: $(field Suggests)"
[ -n "$(field Description)" ] || fail "no Description"

# The files, without the directories, and every one owned by root.
dpkg-deb -c "$deb" >"$work/contents"
awk '$1 !~ /^d/ {print $6}' "$work/contents" | sort >"$work/files"
cat >"$work/expected" <<'LIST'
./usr/bin/tarvelnost-cli
./usr/share/bash-completion/completions/tarvelnost-cli
./usr/share/doc/tarvelnost-cli/README.md
./usr/share/doc/tarvelnost-cli/changelog.gz
./usr/share/doc/tarvelnost-cli/copyright
./usr/share/fish/vendor_completions.d/tarvelnost-cli.fish
./usr/share/lintian/overrides/tarvelnost-cli
./usr/share/man/man1/tarvelnost-cli.1.gz
./usr/share/zsh/vendor-completions/_tarvelnost-cli
LIST
diff -u "$work/expected" "$work/files" || fail "unexpected file list"
awk '$2 != "root/root" {print}' "$work/contents" | grep . && fail "files not owned by root"
grep -q '^-rwxr-xr-x .*\./usr/bin/tarvelnost-cli$' "$work/contents" || fail "the program is not 0755"

# lintian: no error (warnings and notes are printed for the reader).
lintian --fail-on error --tag-display-limit 0 "$deb" 2>&1 | { grep -v 'root privileges' || true; } >"$work/lintian"
[ "$(grep -c '^E: ' "$work/lintian")" = 0 ] || {
  cat "$work/lintian"; fail "lintian reports errors"; }
grep . "$work/lintian" || true

# The unpacked program runs from its temporary root.
root=$work/root
dpkg-deb -x "$deb" "$root"
out=$(HOME=$work/home "$root/usr/bin/tarvelnost-cli" version) || fail "version failed"
echo "$out" | head -1 | grep -qx "tarvelnost-cli $version" || fail "version printed: $out"
out=$(HOME=$work/home "$root/usr/bin/tarvelnost-cli" help) || fail "help failed"
echo "$out" | grep -q '^  tarvelnost-cli version ' || fail "help printed: $out"
[ ! -e "$work/home" ] || fail "version or help touched the home directory"
zcat "$root/usr/share/man/man1/tarvelnost-cli.1.gz" | grep -q '^\.TH "tarvelnost-cli" "1"' || fail "manual page"

[ "$status" = 0 ] && echo "package: $(basename "$deb"), $(wc -l <"$work/files") files, $(du -k "$deb" | cut -f1) KiB"
exit "$status"

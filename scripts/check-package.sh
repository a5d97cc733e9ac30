#!/bin/sh
# Builds the Debian package and checks it: the files it holds, its computed
# dependencies, the menu entry (desktop-file-validate) and the packaged
# programs' --version, run from an unpacked copy.
#   scripts/check-package.sh [builddir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cd "$root"
make --no-print-directory package BUILD="$build"

version=$(sed -n 's/^project(Q418FileManager VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb="$build/q418-file-manager_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "check-package: $deb was not built" >&2; exit 1; }

fail() { echo "check-package: $*" >&2; exit 1; }

list=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/Q418File ./usr/bin/q418 ./usr/bin/q418sim \
            ./usr/share/applications/q418-file-manager.desktop \
            ./usr/share/icons/hicolor/scalable/apps/q418-file-manager.svg \
            ./usr/share/icons/hicolor/48x48/apps/q418-file-manager.png \
            ./usr/share/icons/hicolor/256x256/apps/q418-file-manager.png \
            ./usr/share/man/man1/Q418File.1.gz ./usr/share/man/man1/q418.1.gz \
            ./usr/share/man/man1/q418sim.1.gz; do
  echo "$list" | grep -qx "$path" || fail "$path missing from $deb"
done
# Nothing but the programs and their data: no tests, libraries or headers.
extra=$(echo "$list" | grep -v -e '/$' -e '^./usr/bin/' -e '^./usr/share/applications/' \
        -e '^./usr/share/icons/hicolor/' -e '^./usr/share/man/man1/' || true)
[ -z "$extra" ] || fail "unexpected files in $deb: $extra"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -q 'libqt6widgets6' || fail "dependencies were not computed"

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/q418-file-manager.desktop"
for page in Q418File q418 q418sim; do
  zcat "$unpacked/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH" || fail "man page $page"
done
for prog in Q418File q418 q418sim; do
  out=$("$unpacked/usr/bin/$prog" --version)
  [ "$out" = "$prog $version" ] || fail "$prog --version printed '$out', not '$prog $version'"
done
"$unpacked/usr/bin/q418" --help | grep -q '^usage: q418' || fail "q418 --help"
echo "check-package: $deb is fine ($(du -k "$deb" | cut -f1) kB)"

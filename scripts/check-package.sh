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
            ./usr/share/man/man1/q418sim.1.gz \
            ./usr/bin/q418d ./usr/share/man/man8/q418d.8.gz \
            ./usr/lib/systemd/system/q418d.service ./usr/lib/sysusers.d/q418.conf \
            ./etc/q418/q418d.ini ./usr/share/q418/web/index.html ./usr/share/q418/web/login.html; do
  echo "$list" | grep -qx "$path" || fail "$path missing from $deb"
done
# Nothing but the programs and their data: no tests, libraries or headers.
extra=$(echo "$list" | grep -v -e '/$' -e '^./usr/bin/' -e '^./usr/share/applications/' \
        -e '^./usr/share/icons/hicolor/' -e '^./usr/share/man/man[18]/' \
        -e '^./usr/lib/systemd/system/q418d.service$' -e '^./usr/lib/sysusers.d/q418.conf$' \
        -e '^./etc/q418/q418d.ini$' -e '^./usr/share/q418/web/' || true)
[ -z "$extra" ] || fail "unexpected files in $deb: $extra"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
echo "$depends" | grep -q 'libqt6widgets6' || fail "dependencies were not computed"
for lib in libsodium23 libsqlite3-0 libssl3; do
  echo "$depends" | grep -q "$lib" || fail "q418d's $lib is not among the dependencies"
done

unpacked=$(mktemp -d)
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "$deb" "$unpacked"
desktop-file-validate "$unpacked/usr/share/applications/q418-file-manager.desktop"
for page in Q418File q418 q418sim; do
  zcat "$unpacked/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH" || fail "man page $page"
done
zcat "$unpacked/usr/share/man/man8/q418d.8.gz" | grep -q "^\.TH" || fail "man page q418d"
dpkg-deb -e "$deb" "$unpacked/DEBIAN"
grep -qx /etc/q418/q418d.ini "$unpacked/DEBIAN/conffiles" || fail "the settings are no conffile"
if command -v systemd-analyze >/dev/null 2>&1; then
  systemd-analyze verify --man=no "$unpacked/usr/lib/systemd/system/q418d.service" 2>&1 |
    grep -v -e 'Command /usr/bin/q418d is not executable' -e 'not found' || true
fi
for prog in Q418File q418 q418sim q418d; do
  out=$("$unpacked/usr/bin/$prog" --version)
  [ "$out" = "$prog $version" ] || fail "$prog --version printed '$out', not '$prog $version'"
done
"$unpacked/usr/bin/q418" --help | grep -q '^usage: q418' || fail "q418 --help"
echo "check-package: $deb is fine ($(du -k "$deb" | cut -f1) kB)"

#!/bin/sh
# The shop-floor service against simulated machines: `make serve` calls it as
#   scripts/serve-demo.sh <builddir>
# after the build. Three machines: mill-1 (the sample memory), lathe (a slow
# line, 9600 baud) and drill (a port that does not exist: unreachable).
# q418d listens on 127.0.0.1:8418 with its archives under a scratch folder;
# one account, "demo" (a supervisor), gets a fresh random password, printed
# here, and an API token for curl. Ctrl-C stops it all. It installs nothing.
set -eu

build=${1:-build}
if [ ! -d "$build" ]; then
  echo "serve-demo: build folder '$build' not found; run 'make serve'" >&2
  exit 1
fi
build=$(cd "$build" && pwd)
sim="$build/sim/q418sim"
daemon="$build/service/api/q418d"
[ -x "$sim" ] || { echo "serve-demo: q418sim not built in $build" >&2; exit 1; }
[ -x "$daemon" ] || { echo "serve-demo: q418d not built in $build" >&2; exit 1; }

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  for p in $pids; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$sim" --link "$work/mill-1" >/dev/null 2>"$work/mill-1.err" &
pids="$pids $!"
"$sim" --link "$work/lathe" --baud 9600 >/dev/null 2>"$work/lathe.err" &
pids="$pids $!"
tries=0
while [ ! -e "$work/mill-1" ] || [ ! -e "$work/lathe" ]; do
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "serve-demo: q418sim did not open its pty" >&2; exit 1; }
  sleep 0.1
done

cat >"$work/q418d.ini" <<INI
[Service]
Listen=127.0.0.1:8418
Archive=$work/archive
State=$work/state
[Machine mill-1]
Port=$work/mill-1
[Machine lathe]
Port=$work/lathe
[Machine drill]
Port=$work/no-such-port
INI

password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
echo "$password" | "$daemon" --settings "$work/q418d.ini" adduser demo --role supervisor --password-stdin
token=$("$daemon" --settings "$work/q418d.ini" token demo | grep -o 'q418t_[^ ]*')

echo "serve-demo: the shop page is at http://127.0.0.1:8418/"
echo "serve-demo: sign in as  demo  with the password  $password"
echo "serve-demo: the service is at http://127.0.0.1:8418/api/v1/machines"
echo "serve-demo: try  curl -H 'Authorization: Bearer $token' http://127.0.0.1:8418/api/v1/machines/mill-1/files"
echo "serve-demo: Ctrl-C stops it (and the simulated machines)"
"$daemon" --settings "$work/q418d.ini" &
pids="$! $pids"
wait

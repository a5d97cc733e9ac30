#!/bin/sh
# Starts the program against the simulated Q418: `make run` calls it as
#   scripts/run-demo.sh <builddir>
# after the build. It starts q418sim with its sample memory on a
# pseudo-terminal, points the configured port of the build's Q418File.ini at
# it ([Ports] COMn=<pty>, n from [Serial] com; nothing else in the file is
# changed), runs Q418File and stops the simulator when the window closes.
# It installs nothing.
set -eu

build=${1:-build}
if [ ! -d "$build" ]; then
  echo "run-demo: build folder '$build' not found; run 'make run'" >&2
  exit 1
fi
build=$(cd "$build" && pwd)

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run-demo: no display (\$DISPLAY and \$WAYLAND_DISPLAY are unset)." >&2
  echo "Run it under a virtual X server, e.g.:  xvfb-run -a make run" >&2
  exit 2
fi

find_program() {  # <name> <usual path>
  if [ -x "$2" ]; then echo "$2"; return; fi
  find "$build" -type f -name "$1" -perm -u+x 2>/dev/null | head -n 1
}
app=$(find_program Q418File "$build/Q418File")
sim=$(find_program q418sim "$build/sim/q418sim")
[ -n "$app" ] || { echo "run-demo: Q418File not built in $build" >&2; exit 1; }
[ -n "$sim" ] || { echo "run-demo: q418sim not built in $build" >&2; exit 1; }
ini="$(dirname "$app")/Q418File.ini"

work=$(mktemp -d)
simpid=""
cleanup() {
  if [ -n "$simpid" ]; then
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$sim" --link "$work/q418" >"$work/sim.out" 2>"$work/sim.err" &
simpid=$!

# Wait (bounded) for the simulator's pseudo-terminal.
tries=0
while [ ! -e "$work/q418" ]; do
  if ! kill -0 "$simpid" 2>/dev/null; then
    echo "run-demo: q418sim stopped:" >&2
    cat "$work/sim.err" >&2
    exit 1
  fi
  tries=$((tries + 1))
  [ "$tries" -le 100 ] || { echo "run-demo: q418sim did not open its pty" >&2; exit 1; }
  sleep 0.1
done
pty=$(readlink -f "$work/q418")

# The configured port: [Serial] com, decimal or hex ("0x", "0X", "$"); 1 when
# absent or not a number.
com=$(awk '
  /^[ \t]*\[/ { s = tolower($0); gsub(/[ \t\[\]]/, "", s); sect = s; next }
  sect == "serial" {
    i = index($0, "="); if (i == 0) next
    k = tolower(substr($0, 1, i - 1)); gsub(/[ \t]/, "", k)
    if (k == "com") { v = substr($0, i + 1); gsub(/[ \t\r]/, "", v); val = v }
  }
  END {
    n = 1
    if (val ~ /^[-+]?[0-9]+$/) n = val + 0
    else if (val ~ /^(0[xX]|\$)[0-9a-fA-F]+$/) {
      h = tolower(val); sub(/^(0x|\$)/, "", h); n = 0
      for (j = 1; j <= length(h); j++) n = n * 16 + index("0123456789abcdef", substr(h, j, 1)) - 1
    }
    print n
  }' "$ini" 2>/dev/null || echo 1)
[ -n "$com" ] || com=1

# Set [Ports] COM<com>=<pty>, replacing that key if present, adding it (and the
# section) otherwise; every other line stays as it is.
touch "$ini"
awk -v key="COM$com" -v dev="$pty" '
  function put() { print key "=" dev; done = 1 }
  /^[ \t]*\[/ {
    if (inports && !done) put()
    s = tolower($0); gsub(/[ \t\[\]\r]/, "", s); inports = (s == "ports")
    print; next
  }
  inports {
    i = index($0, "=")
    if (i > 0) {
      k = substr($0, 1, i - 1); gsub(/[ \t]/, "", k)
      if (tolower(k) == tolower(key)) { if (!done) put(); next }
    }
  }
  { print }
  END {
    if (inports && !done) put()
    if (!done) { print "[Ports]"; put() }
  }' "$ini" >"$work/ini.new"
cat "$work/ini.new" >"$ini"

echo "Simulated Q418 on $pty (COM$com in $ini)"
"$app" || status=$?
exit "${status:-0}"

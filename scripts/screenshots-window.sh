#!/bin/sh
# Pictures of the main window after a successful initialisation and of the
# "Protocol Status" window during a transfer, taken on a virtual X server
# against the simulated Q418: docs/window-main.png, docs/window-protocol-status.png.
#   scripts/screenshots-window.sh [builddir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target window_screenshots
exec xvfb-run -a -s "-screen 0 1024x768x24" "$build/tests/window/window_screenshots" "$root/docs"

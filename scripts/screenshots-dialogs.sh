#!/bin/sh
# Pictures of the settings, statistics and About dialogs under a virtual X
# server, written to docs/dialog-settings.png, docs/dialog-stat.png and
# docs/dialog-about.png.
#   scripts/screenshots-dialogs.sh [builddir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target dialogs_screenshots Q418File
exec xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/dialogs/dialogs_screenshots" "$root/docs" "$build/Q418File"

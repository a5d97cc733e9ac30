#!/bin/sh
# Pictures of the main window after a successful initialisation, of the
# progress window during a backup into a folder, of the "Protocol Status"
# window during a transfer and of the compare view (all four statuses and a
# diff), taken on a virtual X server against the simulated Q418:
# docs/window-main.png, docs/window-backup-progress.png,
# docs/window-protocol-status.png and docs/window-compare.png at 96 dots per
# inch; docs/window-main-144dpi.png, docs/window-backup-progress-144dpi.png and
# docs/window-compare-144dpi.png at 144 (fonts 1.5 times as large in pixels).
# The program fails when a text of a list or a job text does not fit.
#   scripts/screenshots-window.sh [builddir]
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target window_screenshots
xvfb-run -a -s "-screen 0 1024x768x24 -dpi 96" env QT_FONT_DPI=96 \
  "$build/tests/window/window_screenshots" "$root/docs"
xvfb-run -a -s "-screen 0 1600x1200x24 -dpi 144" env QT_FONT_DPI=144 QT_ENABLE_HIGHDPI_SCALING=0 \
  "$build/tests/window/window_screenshots" "$root/docs" -144dpi

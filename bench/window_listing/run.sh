#!/bin/sh
# Builds and runs the long-listing benchmark of the main window, then prints
# the load average and the build it ran on (for README.md).
#   bench/window_listing/run.sh [build folder] [benchmark arguments...]
set -eu
BUILD=${1:-build}
[ $# -gt 0 ] && shift
cmake --build "$BUILD" --target bench_window_listing -j 2 >/dev/null
echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
echo "commit: $(git rev-parse --short HEAD)$(git diff --quiet HEAD -- window bench/window_listing || echo ' (with local changes)')"
echo "build: $(grep -m1 CMAKE_BUILD_TYPE: "$BUILD/CMakeCache.txt" | cut -d= -f2), $(grep -m1 CMAKE_CXX_COMPILER: "$BUILD/CMakeCache.txt" | cut -d= -f2)"
echo "before: $(uptime)"
status=0
QT_QPA_PLATFORM=offscreen "$BUILD/bench/window_listing/bench_window_listing" "$@" || status=$?
echo "after: $(uptime)"
exit $status

#!/bin/sh
# Builds the receiver fuzz target with clang and runs it for a while.
# usage: xmodem/fuzz/run_fuzz.sh [seconds]   (default 60)
set -e
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build-xmodem-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQ418_BUILD_FUZZERS=ON \
  -DQ418_BUILD_GUI=OFF -DQ418_BUILD_TESTS=OFF -DQ418_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
ninja -C "$build" xmodem_receiver_fuzz
mkdir -p "$build/xmodem-corpus"
"$build/xmodem/fuzz/xmodem_receiver_fuzz" "$build/xmodem-corpus" -max_total_time="${1:-60}" -max_len=8192

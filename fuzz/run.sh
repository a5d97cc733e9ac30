#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for N executions.
#
#   fuzz/run.sh [N] [target...]      N defaults to 1000000; all targets by default
#
# Environment: BUILD_DIR (default build-fuzz beside this folder), JOBS (build
# jobs, default 2), FUZZ_ARGS (more libFuzzer options, e.g. "-max_total_time=600").
# The corpus in fuzz/corpus/<target> is read, never written: new inputs go to
# $BUILD_DIR/corpus/<target>, crashes to $BUILD_DIR/artifacts/<target>/.
# After a long run, the inputs that add coverage are kept in the repository:
#   $BUILD_DIR/fuzz/<target> -merge=1 fuzz/corpus/<name> $BUILD_DIR/corpus/<name>
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
build="${BUILD_DIR:-$root/build-fuzz}"
runs="${1:-1000000}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_listing fuzz_wholenumber fuzz_ini fuzz_xmodem_rx fuzz_manifest fuzz_telnet fuzz_service_url)

instrument="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$instrument" -DQ418_BUILD_FUZZERS=ON -DQ418_BUILD_GUI=OFF \
  -DQ418_BUILD_TESTS=OFF -DQ418_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-2}" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  seeds="$here/corpus/${t#fuzz_}"
  work="$build/corpus/${t#fuzz_}"
  arts="$build/artifacts/${t#fuzz_}/"
  mkdir -p "$work" "$arts"
  echo "== $t: $runs runs"
  # shellcheck disable=SC2086
  if ! "$build/fuzz/$t" -runs="$runs" -artifact_prefix="$arts" -print_final_stats=1 \
      ${FUZZ_ARGS:-} "$work" "$seeds"; then
    echo "!! $t found a failing input (see $arts)"
    status=1
  fi
done
exit $status

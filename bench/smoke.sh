#!/bin/sh
# A short run of every benchmark, for CI: it fails on an error, never on a
# figure.
#   bench/smoke.sh FIBER_BENCH BUILD_DIR
set -eu
output=$("$1" --benchmark_min_time=0.001 2>&1)
echo "$output"
case "$output" in
    *"ERROR OCCURRED"*) exit 1 ;;
esac
"$(dirname "$0")/whole_program.sh" "$2" 10

#!/bin/sh
# A short run of every benchmark, for CI: it fails on an error, never on a
# figure.
#   bench/smoke.sh BUILD_DIR FIBER_BENCH...
set -eu
build_dir=$1
shift
for bench in "$@"; do
    output=$("$bench" --benchmark_min_time=0.001 2>&1)
    echo "$output"
    case "$output" in
        *"ERROR OCCURRED"*) exit 1 ;;
    esac
done
"$(dirname "$0")/whole_program.sh" "$build_dir" 10

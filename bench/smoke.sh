#!/bin/sh
# A short run of every benchmark, for CI: it fails on an error, never on a
# figure.
#   bench/smoke.sh BUILD_DIR FIBER_BENCH...
set -eu
build_dir=$1
shift
for bench in "$@"; do
    "$bench" --short
done
"$(dirname "$0")/whole_program.sh" "$build_dir" 10

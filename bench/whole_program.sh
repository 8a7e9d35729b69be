#!/bin/sh
# fiberdemo end to end against a static C program that does the same job
# (the 462 bytes in one write, one line read), with standard input from
# /dev/null: wall time over many interleaved runs, and peak resident memory.
#
#   bench/whole_program.sh [BUILD_DIR] [RUNS]     (build/default, 1000)
#
# Output goes once to /dev/null, a character device, on which fiberdemo
# writes each of its 44 statements as it ends, and once to a regular file,
# where it writes two 256-byte buffers' worth.
set -eu
build=${1:-build/default}
runs=${2:-1000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT INT TERM

# Fresh copies of both: how an executable came into the page cache changes
# how fast it starts (the README gives the difference measured),
# so both come in the same way.
cp "$build/fiberdemo" "$work/fiberdemo"
cp "$build/bench/baseline" "$work/baseline"

"$build/bench/whole_program" "$runs" "$work/fiberdemo" "$work/baseline" /dev/null
echo
"$build/bench/whole_program" "$runs" "$work/fiberdemo" "$work/baseline" "$work/output"

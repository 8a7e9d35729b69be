#!/bin/sh
# fiberdemo end to end against a static C program that does the same job
# (the 462 bytes in one write, one line read), with standard input from
# /dev/null: wall time over many interleaved runs, and peak resident memory.
# Where the build has the dynamically linked twin, fiberdemo-dynamic, it is
# compared the same way with the C program linked dynamically.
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

# Fresh copies of each: how an executable came into the page cache changes
# how fast it starts, so all come in the same way.
compare() {
    cp "$build/$1" "$work/$1"
    cp "$build/bench/$2" "$work/$2"
    "$build/bench/whole_program" "$runs" "$work/$1" "$work/$2" /dev/null
    echo
    "$build/bench/whole_program" "$runs" "$work/$1" "$work/$2" "$work/output"
}

compare fiberdemo baseline
if [ -x "$build/fiberdemo-dynamic" ]; then
    echo
    compare fiberdemo-dynamic baseline-dynamic
fi

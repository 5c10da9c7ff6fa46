#!/bin/bash
# Runs every fuzz target of build/fuzz (built with TARVIK_LIBFUZZER) for SECONDS
# seconds each, JOBS at a time, from its committed corpus. What a target learns
# stays in build/fuzz/work/; an input that fails (or is slow) is copied into
# fuzz/corpus/NAME/, where the replay tests keep failing on it until it is fixed.
#   fuzz/run.sh SECONDS JOBS [TARGET...]   (default: every target)
set -uo pipefail
seconds=${1:-60}
jobs=${2:-2}
cd "$(dirname "$0")/.."
one() {
    local t=$1 seconds=$2
    rm -rf build/fuzz/findings/$t  # an earlier run's findings are in the corpus already
    mkdir -p build/fuzz/work/$t build/fuzz/findings/$t fuzz/corpus/$t
    build/fuzz/$t -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix=build/fuzz/findings/$t/ \
        build/fuzz/work/$t fuzz/corpus/$t >build/fuzz/$t.log 2>&1
    local runs found slow
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' build/fuzz/$t.log)
    # crash-, leak-, timeout-, oom-: failures. slow-unit-: an input over 10 s, kept
    # in the corpus and shown, not a failure (a loaded machine makes them too).
    found=$(find build/fuzz/findings/$t -type f ! -name 'slow-unit-*' | wc -l)
    slow=$(find build/fuzz/findings/$t -type f -name 'slow-unit-*' | wc -l)
    printf '%-30s %12s executions  %s finding(s)  %s slow input(s)\n' "$t" "${runs:-?}" "$found" "$slow"
    find build/fuzz/findings/$t -type f -exec cp {} fuzz/corpus/$t/ \;
    [ "$found" = 0 ]
}
export -f one
targets=${*:3}
[ -n "$targets" ] || targets=$(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'one {} '"$seconds"

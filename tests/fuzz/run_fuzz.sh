#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time on its corpus.
#   run_fuzz.sh BUILD_DIR SECONDS [TARGET...]
# The seed corpus (tests/fuzz/corpus/TARGET, regression inputs included) is
# read only; new inputs go to BUILD_DIR/fuzz-corpus/TARGET and crashes to
# BUILD_DIR/fuzz-artifacts/. Prints one summary line per target and a closing
# "fuzz: N passed, N failed" line; exits non-zero when any target failed.
set -uo pipefail
build=$1
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$build"/tests/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
passed=0
failed=0
for name in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$name"
  seeds="$here/corpus/$name"
  work="$build/fuzz-corpus/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$work"
  # Leak checks stay on, except for ONNX Runtime's own allocations.
  if ASAN_OPTIONS=abort_on_error=1:suppressions=$here/../../tools/sanitizers/asan.supp LSAN_OPTIONS=suppressions=$here/../../tools/sanitizers/lsan.supp \
     UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$bin" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$name-" "$work" "$seeds" >"$log" 2>&1; then
    passed=$((passed + 1))
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1)
    echo "fuzz_$name: ok, $execs runs in ${seconds}s, $cov, corpus $(ls "$work" | wc -l) + $(ls "$seeds" | wc -l) seeds"
  else
    failed=$((failed + 1))
    echo "fuzz_$name: FAILED (log $log, inputs in $build/fuzz-artifacts/)"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written|==[0-9]+==' "$log" | head -n 20
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build tree for SECONDS each, JOBS of them
# at a time (default 1), and prints a table of executions and findings.
#   [JOBS=N] fuzz/run.sh BUILD_DIR SECONDS
# Each target starts from its seed corpus in fuzz/corpus/NAME (never written
# to) and from what earlier runs found in BUILD_DIR/corpus/NAME. A finding is
# saved as BUILD_DIR/findings/NAME-*; the exit status is then 1.
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd -P)
case $seconds in
  ''|*[!0-9]*) echo "fuzz/run.sh: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
esac
[ -f "$build/fuzzers.txt" ] || { echo "fuzz/run.sh: $build is not a fuzz build tree" >&2; exit 2; }

jobs=${JOBS:-1}
case $jobs in ''|*[!0-9]*|0) jobs=1 ;; esac

mkdir -p "$build/findings" "$build/logs"
# One target: its libFuzzer output goes to BUILD_DIR/logs/NAME.log and its
# exit status to BUILD_DIR/logs/NAME.status.
run_one() {
  local name=$1 work="$build/corpus/$1" log="$build/logs/$1.log" status=0
  mkdir -p "$work"
  # -timeout: an input that takes this long is a finding (a hang), as is one
  # that needs more memory than -rss_limit_mb.
  "$build/fuzz_$name" "$work" "$here/corpus/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$build/findings/$name-" >"$log" 2>&1 || status=$?
  echo "$status" >"$build/logs/$name.status"
}

names=()
while read -r name; do
  [ -n "$name" ] && names+=("$name")
done <"$build/fuzzers.txt"

running=0
for name in "${names[@]}"; do
  rm -f "$build/logs/$name.status"
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  run_one "$name" &
  running=$((running + 1))
done
wait

failed=0
for name in "${names[@]}"; do
  log="$build/logs/$name.log"
  status=$(cat "$build/logs/$name.status" 2>/dev/null || echo missing)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ "$status" = 0 ]; then
    result=ok
  else
    result="FINDING (see $log)"
    failed=1
  fi
  printf '%-16s %10s executions in %ss  %s\n' "$name" "${runs:-?}" "$seconds" "$result"
done
exit $failed

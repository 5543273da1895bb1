# Alternating timed rounds, shared by bench/run.sh (bash, on this machine)
# and the real-kernel guest's bench round (BusyBox sh), so both tables are
# measured the same way. Sourced; POSIX sh.
#
#   alternate RUNS OURS REFERENCE
#     times the shell texts OURS and REFERENCE, RUNS times each per round,
#     for BENCH_ROUNDS rounds (default 5); odd rounds run ours first, even
#     rounds the reference first. Prints one line per round: the ratio of the
#     medians, our median and the reference's median in seconds.
# The timer is hyperfine where it is installed, else `$TOOL time` (bench_tool,
# the same median with hyperfine's correction for the shell's start-up).

bench_time() {
  if command -v hyperfine >/dev/null 2>&1; then
    bench_csv=$(mktemp)
    hyperfine --runs "$1" --style none --export-csv "$bench_csv" "$2" >/dev/null 2>&1 ||
      { rm -f "$bench_csv"; echo "bench: '$2' failed" >&2; return 1; }
    # The median is the fifth field from the end (median,user,system,min,max).
    awk -F, 'NR == 2 { print $(NF - 4) }' "$bench_csv"
    rm -f "$bench_csv"
  else
    "$TOOL" time "$1" "$2"
  fi
}

alternate() {
  bench_round=1
  while [ "$bench_round" -le "${BENCH_ROUNDS:-5}" ]; do
    if [ $((bench_round % 2)) -eq 1 ]; then
      bench_ours=$(bench_time "$1" "$2") && bench_ref=$(bench_time "$1" "$3") || return 1
    else
      bench_ref=$(bench_time "$1" "$3") && bench_ours=$(bench_time "$1" "$2") || return 1
    fi
    awk -v o="$bench_ours" -v r="$bench_ref" \
      'BEGIN { if (r > 0) printf "%.6f", o / r; else printf "inf"; printf " %.6f %.6f\n", o, r }'
    bench_round=$((bench_round + 1))
  done
}

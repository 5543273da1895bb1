#!/usr/bin/env bash
# Speed and memory against the standard tools, run by ./dev.sh bench on a
# release build. Argument: the build directory. Prints one table of ratios
# (ours / reference), each the median of BENCH_ROUNDS alternating rounds with
# the smallest and largest round, then the read-block figures.
#
# Every size can be set from outside (./dev.sh bench --quick sets small ones):
#   BENCH_ROUNDS (5)             rounds per row; the order of the two sides
#                                alternates from round to round
#   BENCH_PACKAGE_MIB (256)      package verified, hashed and extracted from
#   BENCH_ENTRY_MIB (200)        its entry 3, the one extracted; also the copy
#   BENCH_RSS_SMALL_MIB (32)     the two packages whose verification's peak
#   BENCH_RSS_LARGE_MIB (1024)   resident memory is compared
#   BENCH_ARCHIVES_SMALL (1000)  log archives for the clean-up's stage 3
#   BENCH_ARCHIVES_LARGE (10000)
#   BENCH_SYNC_ROUNDS (1)        rounds of stage 3 with its syncs (slow: see below)
#   BENCH_PROCESSES (2000)       processes check_process scans
#   BENCH_WORK (BUILD/work)      where the files are made (removed at the end)
# Needs root (devsim), hyperfine and jq.
set -euo pipefail
# The table's rows are collected from the last command of a pipeline.
shopt -s lastpipe

BUILD=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
ROUNDS=${BENCH_ROUNDS:-5}
PACKAGE_MIB=${BENCH_PACKAGE_MIB:-256}
ENTRY_MIB=${BENCH_ENTRY_MIB:-200}
RSS_SMALL_MIB=${BENCH_RSS_SMALL_MIB:-32}
RSS_LARGE_MIB=${BENCH_RSS_LARGE_MIB:-1024}
ARCHIVES_SMALL=${BENCH_ARCHIVES_SMALL:-1000}
ARCHIVES_LARGE=${BENCH_ARCHIVES_LARGE:-10000}
PROCESSES=${BENCH_PROCESSES:-2000}

UDPACK="$BUILD/tools/udpack/udpack"
DEVSIM="$BUILD/tools/devsim/devsim"
UPGRADER="$BUILD/upgrader/upgrader"
TOOL="$BUILD/bench/bench_tool"
READ_BLOCK_BENCH="$BUILD/bench/read_block_bench"
FIXTURES="$ROOT/tests/e2e/fixtures"
. "$ROOT/tools/rehearsal.sh"
. "$ROOT/bench/lib.sh"
. "$ROOT/bench/alternate.sh"
export BENCH_ROUNDS=$ROUNDS

# Inside devsim: check_process over PROCESSES processes against pgrep.
if [ "${2:-}" = "--inside-check-process" ]; then
  for _ in $(seq "$PROCESSES"); do sleep 1000 & done
  absent=/sbin/no-such-program
  alternate 20 "$TOOL check-process $absent" "pgrep -f ^$absent || true"
  exit 0
fi

for program in "$UDPACK" "$DEVSIM" "$UPGRADER" "$TOOL"; do
  [ -x "$program" ] || { note "bench: $program is not built"; exit 1; }
done
for program in hyperfine jq logger; do
  command -v "$program" >/dev/null || { note "bench: $program is not installed"; exit 1; }
done

mkdir -p "${BENCH_WORK:-$BUILD/work}"
WORK=$(mktemp -d "${BENCH_WORK:-$BUILD/work}/run-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

note "bench: making the files in $WORK"
make_package package.ud "$PACKAGE_MIB" "$ENTRY_MIB"
cp entry3 copy-source
rm -f entry0 entry1 entry2 entry3 entry4
cat package.ud copy-source >/dev/null  # warm

note "bench: timing (rounds of alternating runs: $ROUNDS)"
alternate 3 "$UDPACK verify package.ud" "md5sum package.ud" |
  row "verify a $PACKAGE_MIB MiB package" '`udpack verify`' '`md5sum`' "≤ 1.05"
alternate 3 "$TOOL sha1 package.ud" "openssl dgst -sha1 package.ud" |
  row "SHA-1 of $PACKAGE_MIB MiB" '`GenerateSHA1HashFromFile`' '`openssl dgst -sha1`' "≤ 1.05"
alternate 3 "$TOOL sha1 package.ud" "sha1sum package.ud" |
  row "SHA-1 of $PACKAGE_MIB MiB" '`GenerateSHA1HashFromFile`' '`sha1sum`' "about 0.5"
alternate 3 "$UDPACK extract package.ud 3 out-extract" \
  "md5sum package.ud >/dev/null && dd if=package.ud of=out-range bs=64K iflag=skip_bytes,count_bytes skip=$ENTRY3_OFFSET count=$ENTRY3_BYTES status=none" |
  row "extract a $ENTRY_MIB MiB entry (after verifying)" '`udpack extract`' '`md5sum` + `dd bs=64K` of the range' "≤ 1.1"
cmp -s out-extract out-range || { note "bench: the extracted entry differs from its byte range"; exit 1; }
rm -f out-extract out-range
alternate 3 "$TOOL copy copy-source out-copy && sync" "cp copy-source out-copy2 && sync" |
  row "copy $ENTRY_MIB MiB" '`DuplicateFile` + `sync`' '`cp` + `sync`' "-"
rm -f out-copy out-copy2 copy-source package.ud

note "bench: peak resident memory of udpack verify"
{
  random_file big-entry "$RSS_LARGE_MIB"
  "$UDPACK" create -o large.ud big-entry >/dev/null
  rm -f big-entry
  random_file small-entry "$RSS_SMALL_MIB"
  "$UDPACK" create -o small.ud small-entry >/dev/null
  rm -f small-entry
  for round in $(seq "$ROUNDS"); do
    small=$("$TOOL" peak-rss "$UDPACK" verify small.ud)
    large=$("$TOOL" peak-rss "$UDPACK" verify large.ud)
    awk -v s="$small" -v l="$large" 'BEGIN { printf "%.6f %d %d\n", l / s, l, s }'
  done
  rm -f small.ud large.ud
} | {
  lines=$(cat)
  read -r median low high <<<"$(awk '{ print $1 }' <<<"$lines" | summary)"
  large=$(awk '{ print $2 }' <<<"$lines" | summary | awk '{ printf "%d", $1 }')
  small=$(awk '{ print $3 }' <<<"$lines" | summary | awk '{ printf "%d", $1 }')
  printf '%s\n' "| peak memory of \`udpack verify\` | $RSS_LARGE_MIB MiB package ($large KiB) | $RSS_SMALL_MIB MiB package ($small KiB) | $median | $low | $high | 1.00 |" >rss-row
}
ROWS+=("$(cat rss-row)")

note "bench: stage 3 of the clean-up in devsim"
# One device per round, each timing the stage with the small and then the
# large number of archives. Every measurement of the free space begins with
# sync(2), which flushes every file system of the machine: on a shared
# machine that is the other writers' cost, not the stage's, so the stage is
# timed without the syncs (its probes, removals and measurements) in every
# round and as it runs on the device in BENCH_SYNC_ROUNDS rounds.
stage3_rows() {
  local rounds=$1 label=$2; shift 2
  [ "$rounds" -gt 0 ] || return 0
  for round in $(seq "$rounds"); do
    "$DEVSIM" run --timeout 1800 -- "$TOOL" stage3 "$@" "$ARCHIVES_SMALL" "$ARCHIVES_LARGE"
  done | awk -v small="$ARCHIVES_SMALL" -v large="$ARCHIVES_LARGE" '
    $1 == small { s = $2 }
    $1 == large { printf "%.6f %.6f %.6f\n", $2 / s, $2 / 1000, s / 1000 }' |
    row "stage 3, $ARCHIVES_LARGE against $ARCHIVES_SMALL log archives, $label" \
      "$ARCHIVES_LARGE archives" "$ARCHIVES_SMALL archives" "≤ 12 (10 times the archives)"
}
stage3_rows "$ROUNDS" "without the syncs" --no-sync
stage3_rows "${BENCH_SYNC_ROUNDS:-1}" "with a sync per measurement"

note "bench: check_process over $PROCESSES processes in devsim"
"$DEVSIM" run --timeout 1200 --no-service-manager --env "BENCH_ROUNDS=$ROUNDS" \
  --env "BENCH_PROCESSES=$PROCESSES" -- bash "$ROOT/bench/run.sh" "$BUILD" --inside-check-process |
  row "\`check_process\` over $PROCESSES processes" "\`check_process\`" "\`pgrep -f\`" "-"

note "bench: whole successful upgrade runs in devsim (--fast-reset)"
make_sample_package "$WORK" >/dev/null
make_router image vek-1.9-3
# The run sequence's own fixed sleeps: the two start-up wait markers, one
# second each. The hand-over's waits end as soon as the programs have.
FIXED_MS=2000
for round in $(seq "$ROUNDS"); do
  status=0
  # A system-log record marks the upgrader's start in the report.
  "$DEVSIM" run --image image --daemons --fast-reset --put "$PACKAGE_ON_DEVICE=$PACKAGE" \
    --report report.json -- sh -c 'logger -t bench upgrader-start && exec "$0" "$@"' \
    "$UPGRADER" "$WATCHDOG" "$LED" >/dev/null 2>&1 || status=$?
  [ "$status" -eq 120 ] || { note "bench: the upgrade did not end in a reset (status $status)"; exit 1; }
  jq -r --argjson fixed "$FIXED_MS" '
    ([.events[] | select(.kind == "syslog" and (.message | test("upgrader-start")))][0].at_ms) as $start
    | (.result.at_ms - $start) as $run
    | "\($run / $fixed) \($run / 1000) \($fixed / 1000)"' report.json
done | row "one whole successful run (\`--fast-reset\`)" "upgrader start to reset" "the fixed sleeps" \
  "≤ 1.25 (within 0.5 s)"

print_table

if [ -x "$READ_BLOCK_BENCH" ]; then
  printf '\nRead block (KiB) against throughput, read(2) and digest over a warm file:\n'
  BENCH_WORK="$WORK" "$READ_BLOCK_BENCH" --benchmark_min_time=0.2 2>/dev/null |
    grep -E '^(BM_|Benchmark|-)' || true
fi

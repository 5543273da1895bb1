#!/usr/bin/env bash
# The first things a new user runs: ./dev.sh's help and the demo.
#   dev_sh_test.sh help SOURCE_DIR
#   dev_sh_test.sh demo SOURCE_DIR BUILD_DIR    (exit 77: skipped, needs root)
set -uo pipefail
what=$1
ROOT=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# expect STATUS STREAM PATTERN -- ARGS...: ./dev.sh ARGS exits with STATUS and
# its STREAM (out or err) has a line matching PATTERN; nothing says "unbound".
expect() {
  local status=$1 stream=$2 pattern=$3; shift 4
  local out err rc
  out=$(mktemp) err=$(mktemp)
  "$ROOT/dev.sh" "$@" >"$out" 2>"$err"
  rc=$?
  [ "$rc" -eq "$status" ] || fail "dev.sh $*: exit $rc, expected $status"
  grep -q -- "$pattern" "$( [ "$stream" = out ] && echo "$out" || echo "$err")" ||
    fail "dev.sh $*: no line matching '$pattern' on standard $stream"
  if grep -q "unbound variable\|set -euo" "$out" "$err"; then fail "dev.sh $*: stray script text"; fi
  rm -f "$out" "$err"
}

case $what in
  help)
    # status stream pattern -- arguments
    expect 0 out '^One entry point' -- --help
    expect 0 out '^One entry point' -- -h
    expect 0 out '^  ./dev.sh --help | CMD --help' -- help
    expect 0 out '^usage: ./dev.sh test' -- test --help
    expect 0 out '^usage: ./dev.sh demo \[--keep DIR\]' -- demo --help
    expect 0 out '^usage: ./dev.sh build' -- build --help
    expect 0 out '^usage: ./dev.sh build' -- build --asan --help
    expect 0 out '^usage: ./dev.sh deps' -- deps --help
    expect 2 err '^dev.sh build: --target needs a value: host or armel' -- build --target
    expect 2 err '^dev.sh build: unknown target mips' -- build --target mips
    expect 2 err '^dev.sh build: unknown option --frob' -- build --frob
    expect 2 err '^dev.sh demo: --keep needs a directory' -- demo --keep
    expect 2 err '^dev.sh test: unknown option --frob' -- test --frob
    expect 2 err '^dev.sh: unknown command frob' -- frob
    ;;
  demo)
    BUILD=$3
    [ "$(id -u)" -eq 0 ] || { echo "skipped: the demo needs root"; exit 77; }
    keep=$(mktemp -d /var/tmp/qv-demo-test-XXXXXX)
    trap 'rm -rf "$keep"' EXIT
    out=$("$ROOT/tools/demo.sh" --keep "$keep/work" "$BUILD" 2>&1) || fail "demo failed: $out"
    grep -q "^The work folder is kept in $keep/work\$" <<<"$out" || fail "demo does not say where it kept its work"
    grep -q '^Rehearsal complete' <<<"$out" || fail "demo did not complete"
    [ -f "$keep/work/good/report.json" ] || fail "the kept folder lacks the report"
    # Every command shown can be pasted as it stands (those that only read).
    while IFS= read -r line; do
      command=${line#\$ }
      case $command in
        *" verify "*|*" info "*|*" report "*|*"--boot-from"*)
          eval "$command" >/dev/null 2>&1 || fail "pasting '$command' failed" ;;
      esac
    done < <(grep '^\$ ' <<<"$out")
    # The rehearsal prints no build output of its own.
    if grep -q '^\[ *[0-9]*%\]' <<<"$out"; then fail "the demo shows build progress"; fi
    ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all passed"

#!/usr/bin/env bash
# The first things a new user runs: ./dev.sh's help and the demo; what
# ./dev.sh test promises about its checks.
#   dev_sh_test.sh help SOURCE_DIR
#   dev_sh_test.sh demo SOURCE_DIR BUILD_DIR    (exit 77: skipped, needs root)
#   dev_sh_test.sh layout SOURCE_DIR            the layout check's verdicts
#   dev_sh_test.sh require-devsim SOURCE_DIR DEVICE_TEST
#                          a device test without its device skips, but fails
#                          under QV_REQUIRE_DEVSIM=1
set -uo pipefail
what=$1
ROOT=$2
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# A test that cannot have its device here: skipped (77), or failed under
# QV_REQUIRE_DEVSIM=1, as the C++ suites do (tests/support/device_required.h).
skip_without_device() {
  if [ "${QV_REQUIRE_DEVSIM:-}" = 1 ]; then
    echo "FAIL: $* (QV_REQUIRE_DEVSIM=1: a device test may not skip)" >&2
    exit 1
  fi
  echo "skipped: $*"
  exit 77
}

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
    # The help names every round the command runs.
    for round in 'host build' 'AddressSanitizer' 'fuzz target' 'armel' 'QV_REQUIRE_DEVSIM=1'; do
      "$ROOT/dev.sh" test --help | grep -q "$round" || fail "dev.sh test --help does not name '$round'"
    done
    expect 2 err '^dev.sh: unknown command frob' -- frob
    ;;
  demo)
    BUILD=$3
    [ "$(id -u)" -eq 0 ] || skip_without_device "the demo needs root"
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
  layout)
    # A throwaway checkout holding dev.sh and the layout rules. Not under
    # /tmp, which dev.sh would leave for a copy.
    repo=$(mktemp -d /var/tmp/qv-layout-test-XXXXXX)
    trap 'rm -rf "$repo"' EXIT
    cp "$ROOT/dev.sh" "$ROOT/.clang-format" "$repo/"
    ROOT=$repo
    git() { command git -C "$repo" -c user.name=test -c user.email=test@example.invalid "$@"; }
    git init -q && git add . && git commit -qm rules
    printf 'int  main( ) { return 0; }\n' >"$repo/old.cpp"
    git add old.cpp && git commit -qm "old layout"
    printf 'int f() { return 1; }\n' >"$repo/new.cpp"
    git add new.cpp && git commit -qm "a laid-out change"
    # A git-clang-format that exits 1 on a diff, as LLVM 15 and later do.
    fake=$repo/.fake-bin
    mkdir "$fake"
    printf '#!/bin/sh\nout=$(git-clang-format.real "$@") || exit\nprintf "%%s\\n" "$out"\ncase $out in *"diff --git"*) exit 1 ;; esac\n' >"$fake/git-clang-format"
    ln -s "$(command -v git-clang-format)" "$fake/git-clang-format.real"
    chmod +x "$fake/git-clang-format"
    for path in "$PATH" "$fake:$PATH"; do
      PATH=$path expect 0 err 'lines changed since' -- test --layout-only
      printf 'int  g( ) { return 2; }\n' >>"$repo/new.cpp"
      PATH=$path expect 1 err 'not laid out as .clang-format says' -- test --layout-only
      git checkout -q new.cpp
    done
    # Once the whole-tree layout commit is listed, old lines count too.
    git rev-parse HEAD >"$repo/.git-blame-ignore-revs"
    expect 1 err '^dev.sh: the files above are not laid out' -- test --layout-only
    printf 'int main() { return 0; }\n' >"$repo/old.cpp"
    expect 0 err 'every C and C++ file' -- test --layout-only
    ;;
  require-devsim)
    # A device-less run: in a user namespace of its own, even root is not
    # root, and the device cannot be set up.
    run=(unshare --user "$3" --gtest_filter=DeviceIsolationTest.RemovingSystemFilesInsideLeavesTheHostsAlone)
    out=$(env -u QV_REQUIRE_DEVSIM "${run[@]}" 2>&1) || fail "without QV_REQUIRE_DEVSIM the run fails: $out"
    grep -q '^\[  SKIPPED \]' <<<"$out" || fail "without QV_REQUIRE_DEVSIM the test is not skipped: $out"
    if out=$(QV_REQUIRE_DEVSIM=1 "${run[@]}" 2>&1); then
      fail "under QV_REQUIRE_DEVSIM=1 a device-less run passes: $out"
    fi
    grep -q 'devsim unavailable: needs root.*QV_REQUIRE_DEVSIM=1' <<<"$out" ||
      fail "under QV_REQUIRE_DEVSIM=1 the failure does not say why: $out"
    ;;
esac
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "all passed"

#!/usr/bin/env bash
# One entry point for setting up, building, testing and rehearsing.
#   ./dev.sh test [--host-only] [--no-sanitize] [--layout-only]
#                                 install what is missing, build, run every suite
#                                 (host, host under ASan+UBSan, fuzz smoke, armel
#                                 under qemu)
#   ./dev.sh demo [--keep DIR]    rehearse an upgrade on the simulated router
#   ./dev.sh bench [--quick] [--system]
#                                 release build in build/bench; speed and memory
#                                 against the standard tools (bench/run.sh);
#                                 --system: on the real-kernel guest's own tools
#   ./dev.sh build [--target host|armel] [--asan]
#   ./dev.sh package --digests LIST | --test-digests
#                                 the router's .deb and tarball (armel, Release)
#   ./dev.sh fuzz [SECONDS]       build the libFuzzer targets (fuzz/) with clang
#                                 and run each for SECONDS (default 60)
#   ./dev.sh deps                 install the build dependencies only
#   ./dev.sh system               the armel build on a real ARM kernel under qemu
#                                 (flash tools, MTD devices; system/system.sh)
#   ./dev.sh --help | CMD --help  this text, or one command's
set -euo pipefail
# Paths on the command line are the caller's.
CALLER_PWD=$PWD
cd "$(dirname "$0")"
ROOT=$(pwd -P)

# The test suites and the simulated device give their processes a fresh,
# private /tmp, which hides a source or build tree that lives under /tmp.
# A checkout there works from a copy of itself outside /tmp.
case $ROOT/ in
  /tmp/*)
    # The copy (and its build trees) is reused from run to run, by root too:
    # its folder must be this user's alone, or another user could plant
    # links in what is deleted and unpacked there.
    work=/var/tmp/qv-work
    mkdir -m 0700 "$work" 2>/dev/null || true
    if [ -L "$work" ] || [ ! -d "$work" ] || [ "$(stat -c %u "$work")" != "$(id -u)" ] ||
       [ $((0$(stat -c %a "$work") & 022)) -ne 0 ]; then
      echo "dev.sh: $work must be a folder of uid $(id -u) that no one else can write;" \
           "remove it, or work from a checkout outside /tmp" >&2
      exit 1
    fi
    chmod 0700 "$work"
    dest=$work/$(basename "$ROOT")-$(printf '%s' "$ROOT" | md5sum | cut -c1-8)
    echo "dev.sh: $ROOT is under /tmp, which the tests replace; working from a copy in $dest" >&2
    mkdir -p "$dest"
    find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf -- {} +
    tar -C "$ROOT" --exclude=./build -cf - . | tar -C "$dest" -xf -
    exec "$dest/dev.sh" "$@"
    ;;
esac
# Parallel jobs for builds and suites; set JOBS to share the machine. The
# suites run four tests per job: most of a device test's time is waiting (the
# run's own pauses before and after quiescing, the kill waits, the device's
# timers), not computing, so a 2-core machine runs them about four times as
# fast this way. TEST_JOBS sets the number of tests at a time itself.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
TEST_JOBS=${TEST_JOBS:-$((JOBS * 4))}

# Debian packages the host build and the test suites need.
HOST_PACKAGES=(
  cmake g++ make pkg-config
  libssl-dev openssl
  libgtest-dev googletest libbenchmark-dev
  nlohmann-json3-dev
  e2fsprogs util-linux busybox-static procps
  help2man man-db
  clang libclang-rt-14-dev clang-format
  softhsm2 libengine-pkcs11-openssl
)

# Further packages for ./dev.sh bench.
BENCH_PACKAGES=(hyperfine jq bsdutils)

log() { printf '\n== %s\n' "$*" >&2; }

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "dev.sh: installing packages needs root (run as root or install: $*)" >&2
    exit 1
  fi
}

install_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  need_root "${missing[@]}"
  log "installing ${missing[*]}"
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

deps_host() { install_packages "${HOST_PACKAGES[@]}"; }

configure_host() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -DQV_WERROR=ON "$@" >/dev/null
}

build_host() {
  local dir=${1:-build/host}; shift || true
  deps_host
  log "building host ($dir)"
  configure_host "$dir" "$@"
  cmake --build "$dir" -j "$JOBS"
}

# Runs one build tree's suites. A test that hangs fails after the default
# limit instead of holding the run; suites that need longer set their own.
#
# The suites' scratch (each device's flash image and root) goes to a private
# directory on /dev/shm when that is a tmpfs: the upgrader syncs at every
# step, and on a disk each sync waits for every other test's writes.
#   run_suites DIR [CTEST_OPTION...]
run_suites() {
  local dir=$1 scratch="" status=0
  shift
  if [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ]; then
    scratch=$(mktemp -d /dev/shm/qv-suites.XXXXXX) || scratch=""
  fi
  TMPDIR=${scratch:-${TMPDIR:-/tmp}} \
    ctest --test-dir "$dir" --output-on-failure -j "$TEST_JOBS" --timeout 600 "$@" || status=$?
  [ -z "$scratch" ] || rm -rf --one-file-system -- "$scratch"
  return $status
}

# The plain host round is the Release build, so the optimiser's warnings
# (which only show with optimisation) fail the run as well.
test_host() {
  build_host build/host -DCMAKE_BUILD_TYPE=Release
  log "running host suites"
  run_suites build/host
}

# The device tables run each row twice, in the router's BusyBox shell and
# with the workstation's own tools (whose output the driver must read as
# well). The host round runs both; the sanitizer and armel rounds run the
# BusyBox half, the router's own pairing, as the second half takes the same
# paths through our code and the fuzz targets give its parsers every input.
SECOND_SHELL_ROWS='(_|/)HostTools$'

# The same suites built with AddressSanitizer and UndefinedBehaviorSanitizer:
# any report fails its test.
test_sanitized() {
  build_host build/asan -DQV_SANITIZE=ON
  log "running host suites under ASan+UBSan (the device tables in BusyBox's shell)"
  run_suites build/asan -E "$SECOND_SHELL_ROWS"
}

# The C and C++ sources must be laid out as .clang-format says. Until the
# whole tree has been laid out, only the lines that the last commit and the
# uncommitted work change are checked (older lines keep their layout until a
# change touches them); once a commit listed in .git-blame-ignore-revs (the
# whole-tree layout commit) is in HEAD's history, every file is. Outside a
# git checkout, or without clang-format, there is nothing to compare and the
# check says so.
check_layout() {
  if ! command -v git >/dev/null || ! git -C "$ROOT" rev-parse --verify -q HEAD >/dev/null 2>&1; then
    echo "dev.sh: not a git checkout with a commit: the layout check is skipped" >&2
    return 0
  fi
  if ! command -v clang-format >/dev/null || ! command -v git-clang-format >/dev/null; then
    echo "dev.sh: clang-format is not installed: the layout check is skipped" >&2
    return 0
  fi
  if layout_commit_in_history; then check_layout_of_tree; else check_layout_of_changes; fi
}

# True when a commit that .git-blame-ignore-revs lists is HEAD or one of its
# ancestors.
layout_commit_in_history() {
  local list=$ROOT/.git-blame-ignore-revs rev
  [ -f "$list" ] || return 1
  while read -r rev _; do
    case $rev in ''|'#'*) continue ;; esac
    git -C "$ROOT" merge-base --is-ancestor "$rev" HEAD 2>/dev/null && return 0
  done <"$list"
  return 1
}

check_layout_of_tree() {
  local -a files
  local f out status=0
  log "checking the layout of every C and C++ file"
  while IFS= read -r -d '' f; do
    [ -f "$ROOT/$f" ] && files+=("$f")
  done < <(git -C "$ROOT" ls-files -z --cached --others --exclude-standard -- '*.c' '*.h' '*.cpp')
  [ ${#files[@]} -gt 0 ] || return 0
  out=$(cd "$ROOT" && clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
  [ $status -ne 0 ] || return 0
  printf '%s\n' "$out" >&2
  if grep -q 'code should be clang-formatted' <<<"$out"; then
    echo "dev.sh: the files above are not laid out as .clang-format says;" \
         "'clang-format -i FILE' applies the layout" >&2
  else
    echo "dev.sh: clang-format failed" >&2
  fi
  exit 1
}

check_layout_of_changes() {
  # The parent commit when there is one; a first commit checks only the
  # uncommitted work.
  local base=HEAD out status=0
  if git -C "$ROOT" rev-parse --verify -q 'HEAD^' >/dev/null; then base='HEAD^'; fi
  log "checking the layout of the lines changed since $(git -C "$ROOT" rev-parse --short "$base")"
  # git clang-format --diff prints the changes it would make, or a line
  # saying there are none. Up to LLVM 14 it exits 0 either way; later
  # versions exit 1 when there are changes.
  out=$(cd "$ROOT" && git clang-format --diff --extensions c,h,cpp "$base" 2>&1) || status=$?
  if grep -q '^diff --git ' <<<"$out"; then
    printf '%s\n' "$out" >&2
    echo "dev.sh: the changed lines above are not laid out as .clang-format says;" \
         "'git clang-format $base' applies the layout" >&2
    exit 1
  fi
  [ $status -eq 0 ] && return 0
  printf '%s\n' "$out" >&2
  echo "dev.sh: git clang-format failed" >&2
  exit 1
}

# Per-command help texts (./dev.sh CMD --help).
help_test() {
  cat <<'EOF'
usage: ./dev.sh test [--host-only] [--no-sanitize] [--layout-only]

Installs what is missing, checks that every C and C++ file is laid out as
.clang-format says, then builds and runs every suite, round by round: the
host build (in Release, so the optimiser's warnings count), the same suites
under AddressSanitizer and UndefinedBehaviorSanitizer, each fuzz target for 3
seconds (./dev.sh fuzz 3), then the armel build under qemu (these two rounds
run the device tables in BusyBox's shell, the host round in both shells),
last the armel build on a real ARM kernel (./dev.sh system). Every round
replays the fuzz targets' seed corpora. Every package is installed first;
the fuzz targets, the armel sysroot and the real-kernel guest are then made
in the background at the lowest priority while the host rounds run (log:
build/prepare.log). The suites run with
QV_REQUIRE_DEVSIM=1: a device test that cannot get its device (root, a usable
devsim) fails instead of skipping. JOBS=N limits the parallel jobs (the
suites run 4*N tests at a time, TEST_JOBS=M sets that number itself).
  --host-only     skip the armel and real-kernel rounds
  --no-sanitize   skip the sanitizer and fuzz rounds
  --layout-only   check the layout and stop
EOF
}
help_demo() {
  cat <<'EOF'
usage: ./dev.sh demo [--keep DIR]

Builds the programs the rehearsal needs (udpack, devsim, upgrader) and
rehearses an upgrade on the simulated router: a sample package made with
udpack, an upgrade that installs, and one that is refused. Needs root.
  --keep DIR   work in DIR and keep it (packages, images, flashes, reports)
EOF
}
help_bench() {
  cat <<'EOF'
usage: ./dev.sh bench [--quick] [--system]

Builds a release tree of its own (build/bench) and times our programs
against the standard tools doing the same work: one table of ratios, each
the median of alternating rounds with the smallest and largest. Speed and
memory targets are checked here, never by the test suites. About 5 minutes;
--quick uses small sizes. Every size can be set from outside (BENCH_ROUNDS,
BENCH_PACKAGE_MIB, ...: see bench/run.sh). Needs root (devsim).
  --system   instead, on the device's own tools: builds the bench programs
             for armel (Release, build/bench-armel), boots the real-kernel
             tier's guest (./dev.sh system) and times them there beside
             BusyBox's and coreutils' armel md5sum, sha1sum, dd and cp; prints
             the table (the guest is emulated: only the ratios count) and the
             sizes of the armel upgrader and p12unwrap, as built and
             stripped. About 5 minutes on 2 cores with build/system/ filled;
             sizes: BENCH_ROUNDS, BENCH_SYSTEM_PACKAGE_MIB (16),
             BENCH_SYSTEM_ENTRY_MIB (8).
EOF
}
help_build() {
  cat <<'EOF'
usage: ./dev.sh build [--target host|armel] [--asan]

Builds the host tree (build/host), the sanitizer tree (--asan: build/asan)
or the router binaries for 32-bit ARM EABI5 (--target armel: build/armel).
EOF
}
help_package() {
  cat <<'EOF'
usage: ./dev.sh package --digests LIST | --test-digests

Builds the router's programs for armel (Release, build/package-armel) and
makes their Debian package and tarball; prints the two paths.
  --digests LIST   the digest list of the product's release builds
                   (passed to CMake as -DQV_RELEASE_DIGESTS=LIST)
  --test-digests   the test stand-ins' digests (-DQV_TEST_DIGESTS_OK=ON);
                   the version gets the suffix +testdigests
With neither, nothing is built: a package must say which digests it carries.
EOF
}
help_fuzz() {
  cat <<'EOF'
usage: ./dev.sh fuzz [SECONDS]

Builds the libFuzzer targets of fuzz/ with clang (ASan+UBSan, build/fuzz)
and runs each for SECONDS (default 60), JOBS at a time, from its seed corpus
in fuzz/corpus/. A crash, sanitizer report, hang or failed check fails the
command; the input is kept in build/fuzz/findings/.
EOF
}
help_deps() {
  cat <<'EOF'
usage: ./dev.sh deps

Installs the Debian packages the host build and the suites need (as root).
EOF
}

# True (and prints the command's help) when the arguments ask for it.
wants_help() {
  local command=$1; shift
  local a
  for a in "$@"; do
    case $a in
      -h|--help) "help_$command"; return 0 ;;
    esac
  done
  return 1
}

cmd_test() {
  wants_help test "$@" && return 0
  local host_only=0 sanitize=1 layout_only=0
  for a in "$@"; do
    case $a in
      --host-only) host_only=1 ;;
      --no-sanitize) sanitize=0 ;;
      --layout-only) layout_only=1 ;;
      *) echo "dev.sh test: unknown option $a (see ./dev.sh test --help)" >&2; exit 2 ;;
    esac
  done
  if [ $layout_only -eq 1 ]; then
    check_layout
    return 0
  fi
  local armel=0 system=0
  if [ $host_only -eq 0 ]; then
    declare -F test_armel >/dev/null && armel=1
    declare -F cmd_system >/dev/null && system=1
  fi
  # Every package of the rounds first, while nothing else runs apt.
  deps_host
  [ $armel -eq 0 ] || { install_packages "${ARMEL_PACKAGES[@]}"; armel_apt_lists; }
  [ $system -eq 0 ] || install_packages "${SYSTEM_HOST_PACKAGES[@]}"
  check_layout
  prepare_in_background $sanitize $armel $system
  # A green run means that the device tests ran.
  export QV_REQUIRE_DEVSIM=1
  test_host
  [ $sanitize -eq 0 ] || test_sanitized
  if [ $sanitize -eq 1 ]; then
    wait_for_preparation
    cmd_fuzz 3
  fi
  if [ $armel -eq 1 ]; then
    wait_for_preparation
    test_armel
  fi
  if [ $system -eq 1 ]; then
    wait_for_preparation
    cmd_system
  fi
  log "all suites passed"
}

# What the later rounds need besides their own build (the fuzz targets, the
# armel sysroot, the real-kernel guest's kernel, modules and user land) is
# made in the background while the host rounds run: mostly downloads,
# unpacking and small builds, at the lowest priority, so it takes the time
# the suites leave idle (they mostly wait) and never theirs. The packages
# are installed before it starts; it runs no apt on the machine's state.
#   prepare_in_background SANITIZE ARMEL SYSTEM   (each 0 or 1)
PREPARE_PID=""
PREPARE_LOG=""
prepare_in_background() {
  local fuzz=$1 armel=$2 system=$3
  [ "$fuzz$armel$system" != 000 ] || return 0
  mkdir -p "$ROOT/build"
  PREPARE_LOG=$ROOT/build/prepare.log
  log "preparing the later rounds in the background, at the lowest priority (log: build/prepare.log)"
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    # Downloads first: they go on while the host build takes every core.
    if [ "$system" -eq 1 ]; then system_base; fi
    if [ "$armel" -eq 1 ]; then deps_armel; fi
    if [ "$fuzz" -eq 1 ]; then build_fuzz; fi
  ) >"$PREPARE_LOG" 2>&1 </dev/null &
  PREPARE_PID=$!
  trap stop_preparation EXIT
}

# Waits for the background preparation; its failure ends the run with its log.
wait_for_preparation() {
  [ -n "$PREPARE_PID" ] || return 0
  local status=0
  wait "$PREPARE_PID" || status=$?
  PREPARE_PID=""
  if [ $status -ne 0 ]; then
    tail -n 40 "$PREPARE_LOG" >&2
    echo "dev.sh: preparing the later rounds failed (exit $status); the whole log is $PREPARE_LOG" >&2
    exit 1
  fi
}

# A run that ends early stops the preparation and everything it started.
stop_preparation() {
  [ -n "$PREPARE_PID" ] || return 0
  kill_tree "$PREPARE_PID"
  wait "$PREPARE_PID" 2>/dev/null || true
}
kill_tree() {
  local child
  for child in $(pgrep -P "$1" 2>/dev/null); do kill_tree "$child"; done
  kill -TERM "$1" 2>/dev/null || true
}

cmd_build() {
  wants_help build "$@" && return 0
  local target=host asan=0
  while [ $# -gt 0 ]; do
    case $1 in
      --target)
        [ $# -ge 2 ] || { echo "dev.sh build: --target needs a value: host or armel" >&2; exit 2; }
        target=$2; shift 2 ;;
      --asan) asan=1; shift ;;
      *) echo "dev.sh build: unknown option $1 (see ./dev.sh build --help)" >&2; exit 2 ;;
    esac
  done
  case $target in
    host)
      if [ $asan -eq 1 ]; then build_host build/asan -DQV_SANITIZE=ON; else build_host build/host; fi ;;
    armel)
      declare -F build_armel >/dev/null || { echo "dev.sh: armel build not available" >&2; exit 2; }
      build_armel ;;
    *) echo "dev.sh build: unknown target $target (host or armel)" >&2; exit 2 ;;
  esac
}

# The libFuzzer targets, built by clang with ASan+UBSan in build/fuzz, each
# run for SECONDS; a finding fails the command (fuzz/run.sh tells where).
build_fuzz() {
  deps_host
  log "building fuzz targets (build/fuzz)"
  cmake -S "$ROOT/fuzz" -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DQV_WERROR=ON >/dev/null
  cmake --build build/fuzz -j "$JOBS"
}

cmd_fuzz() {
  wants_help fuzz "$@" && return 0
  [ $# -le 1 ] || { echo "dev.sh fuzz: one argument at most (see ./dev.sh fuzz --help)" >&2; exit 2; }
  local seconds=${1:-60}
  case $seconds in
    ''|*[!0-9]*) echo "dev.sh fuzz: SECONDS must be a whole number, not '$seconds'" >&2; exit 2 ;;
  esac
  build_fuzz
  log "fuzzing each target for ${seconds}s"
  JOBS=$JOBS "$ROOT/fuzz/run.sh" build/fuzz "$seconds"
}

# The benchmarks: a release build of its own (no suites), then bench/run.sh's
# table of our programs against the standard tools; --quick sets small sizes
# where the caller has not set them.
cmd_bench() {
  wants_help bench "$@" && return 0
  local quick=0 system=0
  for a in "$@"; do
    case $a in
      --quick) quick=1 ;;
      --system) system=1 ;;
      *) echo "dev.sh bench: unknown option $a (see ./dev.sh bench --help)" >&2; exit 2 ;;
    esac
  done
  if [ $system -eq 1 ]; then
    declare -F system_bench >/dev/null || { echo "dev.sh: the real-kernel tier is not available" >&2; exit 2; }
    if [ $quick -eq 1 ]; then
      export BENCH_ROUNDS=${BENCH_ROUNDS:-3} BENCH_SYSTEM_PACKAGE_MIB=${BENCH_SYSTEM_PACKAGE_MIB:-8}
      export BENCH_SYSTEM_ENTRY_MIB=${BENCH_SYSTEM_ENTRY_MIB:-4}
    fi
    system_bench
    return
  fi
  if [ $quick -eq 1 ]; then
    export BENCH_ROUNDS=${BENCH_ROUNDS:-3} BENCH_PACKAGE_MIB=${BENCH_PACKAGE_MIB:-48}
    export BENCH_ENTRY_MIB=${BENCH_ENTRY_MIB:-32} BENCH_RSS_LARGE_MIB=${BENCH_RSS_LARGE_MIB:-128}
    export BENCH_ARCHIVES_SMALL=${BENCH_ARCHIVES_SMALL:-200}
    export BENCH_ARCHIVES_LARGE=${BENCH_ARCHIVES_LARGE:-2000}
    export BENCH_PROCESSES=${BENCH_PROCESSES:-300} BENCH_SYNC_ROUNDS=${BENCH_SYNC_ROUNDS:-0}
  fi
  install_packages "${BENCH_PACKAGES[@]}"
  build_host build/bench -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
  "$ROOT/bench/run.sh" "$ROOT/build/bench"
}

# The rehearsal needs three programs; their build's progress lines go to a
# log that is shown only when the build fails.
cmd_demo() {
  wants_help demo "$@" && return 0
  local keep=()
  while [ $# -gt 0 ]; do
    case $1 in
      --keep)
        [ $# -ge 2 ] || { echo "dev.sh demo: --keep needs a directory" >&2; exit 2; }
        keep=(--keep "$2"); shift 2 ;;
      *) echo "dev.sh demo: unknown option $1 (see ./dev.sh demo --help)" >&2; exit 2 ;;
    esac
  done
  deps_host
  local dir=build/host buildlog
  mkdir -p "$dir"
  buildlog=$dir/demo-build.log
  log "building udpack, devsim and upgrader (progress in $buildlog)"
  if ! { configure_host "$dir" && cmake --build "$dir" -j "$JOBS" --target udpack devsim upgrader; } \
      >"$buildlog" 2>&1; then
    tail -n 40 "$buildlog" >&2
    echo "dev.sh demo: the build failed; the whole log is $buildlog" >&2
    exit 1
  fi
  "$ROOT/tools/demo.sh" "${keep[@]}" "$ROOT/$dir"
}

cmd_deps() {
  wants_help deps "$@" && return 0
  [ $# -eq 0 ] || { echo "dev.sh deps: no arguments expected (see ./dev.sh deps --help)" >&2; exit 2; }
  deps_host
}

# The router's packages carry the digests of the releases they upgrade from:
# the product's list, or (for tests) the test stand-ins' with a version that
# says so. There is no default.
cmd_package() {
  wants_help package "$@" && return 0
  local list="" test=0
  while [ $# -gt 0 ]; do
    case $1 in
      --digests)
        [ $# -ge 2 ] || { echo "dev.sh package: --digests needs the release digest list" >&2; exit 2; }
        list=$2; shift 2 ;;
      --test-digests) test=1; shift ;;
      *) echo "dev.sh package: unknown option $1 (see ./dev.sh package --help)" >&2; exit 2 ;;
    esac
  done
  if [ -n "$list" ] && [ $test -eq 1 ]; then
    echo "dev.sh package: give --digests LIST or --test-digests, not both" >&2
    exit 2
  fi
  if [ -z "$list" ] && [ $test -eq 0 ]; then
    echo "dev.sh package: a product build needs its release digests: --digests LIST" \
         "(passed to CMake as -DQV_RELEASE_DIGESTS=LIST); --test-digests packages the test" \
         "stand-ins' digests (-DQV_TEST_DIGESTS_OK=ON, version suffix +testdigests)" >&2
    exit 2
  fi
  if [ -n "$list" ]; then
    case $list in /*) ;; *) list=$CALLER_PWD/$list ;; esac
    [ -f "$list" ] || { echo "dev.sh package: $list: no such file" >&2; exit 2; }
  fi
  declare -F package_armel >/dev/null || { echo "dev.sh: armel build not available" >&2; exit 2; }
  package_armel "$list"
}

[ -f "$ROOT/tools/armel.sh" ] && . "$ROOT/tools/armel.sh"
[ -f "$ROOT/system/system.sh" ] && . "$ROOT/system/system.sh"

# The comment block at the top of this file, without its marks.
usage() { awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"; }

case ${1:-} in
  test) shift; cmd_test "$@" ;;
  demo) shift; cmd_demo "$@" ;;
  bench) shift; cmd_bench "$@" ;;
  build) shift; cmd_build "$@" ;;
  package) shift; cmd_package "$@" ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  deps) shift; cmd_deps "$@" ;;
  system) shift; cmd_system "$@" ;;
  -h|--help|help|"") usage ;;
  *) echo "dev.sh: unknown command $1" >&2; usage >&2; exit 2 ;;
esac

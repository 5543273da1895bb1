#!/usr/bin/env bash
# One entry point for setting up, building, testing and rehearsing.
#   ./dev.sh test [--host-only] [--no-sanitize]
#                                 install what is missing, build, run every suite
#                                 (host, host under ASan+UBSan, armel under qemu)
#   ./dev.sh demo                 rehearse an upgrade and show its log
#   ./dev.sh build [--target armel] [--asan]
#   ./dev.sh deps                 install the build dependencies only
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(pwd -P)

# The test suites and the simulated device give their processes a fresh,
# private /tmp, which hides a source or build tree that lives under /tmp.
# A checkout there works from a copy of itself outside /tmp.
case $ROOT/ in
  /tmp/*)
    dest=/var/tmp/qv-work/$(basename "$ROOT")-$(printf '%s' "$ROOT" | md5sum | cut -c1-8)
    echo "dev.sh: $ROOT is under /tmp, which the tests replace; working from a copy in $dest" >&2
    mkdir -p "$dest"
    find "$dest" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf -- {} +
    tar -C "$ROOT" --exclude=./build -cf - . | tar -C "$dest" -xf -
    exec "$dest/dev.sh" "$@"
    ;;
esac
# Parallel jobs for builds and suites; set JOBS to share the machine.
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Debian packages the host build and the test suites need.
HOST_PACKAGES=(
  cmake g++ make pkg-config
  libssl-dev openssl
  libgtest-dev googletest libbenchmark-dev
  e2fsprogs util-linux busybox-static procps
)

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
  cmake -S "$ROOT" -B "$dir" "$@" >/dev/null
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
run_suites() {
  ctest --test-dir "$1" --output-on-failure -j "$JOBS" --timeout 600
}

test_host() {
  build_host build/host
  log "running host suites"
  run_suites build/host
}

# The same suites built with AddressSanitizer and UndefinedBehaviorSanitizer:
# any report fails its test.
test_sanitized() {
  build_host build/asan -DQV_SANITIZE=ON
  log "running host suites under ASan+UBSan"
  run_suites build/asan
}

cmd_test() {
  local host_only=0 sanitize=1
  for a in "$@"; do
    case $a in
      --host-only) host_only=1 ;;
      --no-sanitize) sanitize=0 ;;
      *) echo "dev.sh test: unknown option $a" >&2; exit 2 ;;
    esac
  done
  test_host
  [ $sanitize -eq 0 ] || test_sanitized
  if [ $host_only -eq 0 ] && declare -F test_armel >/dev/null; then
    test_armel
  fi
  log "all suites passed"
}

cmd_build() {
  local target=host asan=0
  while [ $# -gt 0 ]; do
    case $1 in
      --target) target=$2; shift 2 ;;
      --asan) asan=1; shift ;;
      *) echo "dev.sh build: unknown option $1" >&2; exit 2 ;;
    esac
  done
  case $target in
    host)
      if [ $asan -eq 1 ]; then build_host build/asan -DQV_SANITIZE=ON; else build_host build/host; fi ;;
    armel)
      declare -F build_armel >/dev/null || { echo "dev.sh: armel build not available" >&2; exit 2; }
      build_armel ;;
    *) echo "dev.sh build: unknown target $target" >&2; exit 2 ;;
  esac
}

cmd_demo() {
  build_host build/host
  "$ROOT/tools/demo.sh" "$ROOT/build/host"
}

[ -f "$ROOT/tools/armel.sh" ] && . "$ROOT/tools/armel.sh"

usage() { sed -n '2,9p' "$0" | sed 's/^# \{0,1\}//'; }

case ${1:-} in
  test) shift; cmd_test "$@" ;;
  demo) shift; cmd_demo "$@" ;;
  build) shift; cmd_build "$@" ;;
  deps) shift; deps_host ;;
  -h|--help|help|"") usage ;;
  *) echo "dev.sh: unknown command $1" >&2; usage >&2; exit 2 ;;
esac

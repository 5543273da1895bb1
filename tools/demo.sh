#!/usr/bin/env bash
# Rehearsal shown by ./dev.sh demo: a whole firmware upgrade on the simulated
# router, then one that is refused.
#
#   demo.sh [--keep DIR] BUILD_DIR
#
#  1. builds a sample package with udpack (a stand-in file-system validator in
#     entry 3 and its database in entry 4, which install a visible change);
#  2. prepares a router of the 1.9 release line (recognised by the digest of
#     its /usr/bin/vek), with its daemons, a kept upgrade log and the package
#     in its RAM disk;
#  3. runs the upgrader in devsim with fake watchdog and LED programs, and
#     shows what it printed, the upgrade log it kept, the commands it ran,
#     the signals it sent and the device after the watchdog reset;
#  4. runs it again on a router whose release it does not recognise.
#
# The commands are shown as they can be pasted: with --keep DIR the work
# folder (packages, images, kept flashes, reports) stays in DIR afterwards.
# Needs root (devsim uses namespaces, loop devices and ext4).
set -euo pipefail
keep=
if [ "${1:-}" = --keep ]; then
  keep=${2:?demo.sh: --keep needs a directory}
  shift 2
fi
BUILD=$(cd "${1:?usage: demo.sh [--keep DIR] BUILD_DIR}" && pwd)
ROOT=$(cd "$(dirname "$0")/.." && pwd)
UDPACK="$BUILD/tools/udpack/udpack"
DEVSIM="$BUILD/tools/devsim/devsim"
UPGRADER="$BUILD/upgrader/upgrader"
FIXTURES="$ROOT/tests/e2e/fixtures"
for program in "$UDPACK" "$DEVSIM" "$UPGRADER"; do
  [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done

if [ -n "$keep" ]; then
  mkdir -p "$keep"
  work=$(cd "$keep" && pwd)
  if [ -n "$(ls -A "$work")" ]; then
    echo "demo: $work is not empty; give a new or empty directory to --keep" >&2
    exit 2
  fi
  trap 'printf "\nThe work folder is kept in %s\n" "$work"' EXIT
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

step() { printf '\n== %s\n' "$*"; }
# Shows a command as it can be pasted into a shell (full paths, quoted) and
# runs it.
show() {
  printf '$'
  printf ' %q' "$@"
  printf '\n'
  "$@"
}

. "$ROOT/tools/rehearsal.sh"

# Runs the upgrader on the router in $1, leaving the flash in $1/state and
# the report in $1/report.json.
rehearse() {
  local dir=$1 status=0
  mkdir -p "$dir/state"
  show "$DEVSIM" run --image "$dir/image" --state "$dir/state" --daemons \
    --put "$PACKAGE_ON_DEVICE=$PACKAGE" --report "$dir/report.json" \
    -- "$UPGRADER" "$WATCHDOG" "$LED" || status=$?
  case $status in
    120) echo "(devsim: the device reset, status 120)" ;;
    *) echo "demo: expected the device to reset (status 120), got $status" >&2; exit 1 ;;
  esac
}

# Runs a command on the flash a rehearsal kept, as after the reboot.
on_flash() {
  local dir=$1; shift
  "$DEVSIM" run --boot-from "$dir/state" --no-service-manager -- sh -c "$*"
}

step "1. a sample package, made with udpack (in $work)"
cd "$work"
make_sample_package "$work" show
show "$UDPACK" verify --device "$PACKAGE"
show "$UDPACK" info "$PACKAGE"

step "2. a router of the 1.9 line"
make_router "$work/good/image" vek-1.9-3
echo "image: $(cd "$work/good/image" && find . -type f | sort | tr '\n' ' ')"
echo "/etc/motd: $(cat "$work/good/image/etc/motd")"

step "3. the upgrade (the watchdog resets the device about 5 s after the hand-over)"
rehearse "$work/good"

step "   the upgrade log kept on the flash"
show "$DEVSIM" run --boot-from "$work/good/state" --no-service-manager -- cat /var/log/upgrade_log

step "   commands, signals and system-log messages"
show "$DEVSIM" report "$work/good/report.json"

step "   the device after the reset"
on_flash "$work/good" '
  printf "/etc/motd:       %s\n" "$(cat /etc/motd)"
  printf "/etc/qv_version: %s\n" "$(cat /etc/qv_version)"
  printf "validator ran:   %s\n" "$(cat /etc/fs-validator.ran)"
  if [ -e /etc/upgrade_started ]; then echo "upgrade marker:  still there (not completed)"; else echo "upgrade marker:  removed (completed)"; fi
  for b in /sbin/qv_monitor /usr/sbin/qvsshd /sbin/nvlogger; do
    if [ -x "$b" ] && [ ! -e "$b.disabled" ]; then echo "restored:        $b"; else echo "NOT restored:    $b"; fi
  done'
if ! on_flash "$work/good" 'grep -q "installed by the rehearsed upgrade" /etc/motd && [ ! -e /etc/upgrade_started ]'; then
  echo "demo: the rehearsed upgrade did not install" >&2
  exit 1
fi

step "4. a failing variant: a router whose /usr/bin/vek is no known release"
make_router "$work/bad/image" vek-unknown
rehearse "$work/bad"
step "   the upgrade log kept on the flash"
show "$DEVSIM" run --boot-from "$work/bad/state" --no-service-manager -- cat /var/log/upgrade_log
step "   commands, signals and system-log messages"
show "$DEVSIM" report "$work/bad/report.json"
step "   the device after the reset"
on_flash "$work/bad" '
  printf "/etc/motd:       %s\n" "$(cat /etc/motd)"
  if [ -e /etc/upgrade_started ]; then echo "upgrade marker:  still there (not completed)"; else echo "upgrade marker:  removed"; fi
  for b in /sbin/qv_monitor /usr/sbin/qvsshd /sbin/nvlogger; do
    if [ -x "$b" ] && [ ! -e "$b.disabled" ]; then echo "restored:        $b"; else echo "NOT restored:    $b"; fi
  done'

printf '\nRehearsal complete: one upgrade installed, one refused; both ended in a watchdog reset.\n'

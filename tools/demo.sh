#!/usr/bin/env bash
# Rehearsal shown by ./dev.sh demo. Argument: the host build directory.
#
# For now it shows the package side of an upgrade with udpack: it builds a
# sample package laid out as the upgrader expects (the file-system validator
# in entry 3, its database in entry 4), verifies it with the device's reader,
# inspects it and extracts the validator. The full rehearsal of a run on the
# simulated router replaces this once the simulator and the run sequence
# are in place.
set -euo pipefail
BUILD=$(cd "${1:?usage: demo.sh BUILD_DIR}" && pwd)
UDPACK="$BUILD/tools/udpack/udpack"
[ -x "$UDPACK" ] || { echo "demo: $UDPACK not built" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qv-demo-XXXXXX")
trap 'rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }
show() {
  printf '$'
  printf ' %q' "${@/#$UDPACK/udpack}"
  printf '\n'
  "$@"
}

step "sample entries"
printf 'kernel image\n' >"$work/kernel"
printf 'root file system\n' >"$work/rootfs"
printf 'factory settings\n' >"$work/config"
printf '#!/bin/sh\necho "validating against $1"\nexit 0\n' >"$work/fs-validator"
head -c 2500 /dev/zero | tr '\0' 'd' >"$work/filesystem.db"
ls -l "$work"

step "create the package"
cd "$work"
show "$UDPACK" create -o ud-demo --version 1 --upgrade-name "demo upgrade" \
  --release-name 1.9.5.1 --file-date 20240305 --upgrade-id 42 \
  --entry-text 3=fs-validator --entry-text 4=filesystem.db \
  kernel rootfs config fs-validator filesystem.db

step "verify it as the device does (records the reader would log shown with --verbose)"
show "$UDPACK" --verbose verify ud-demo

step "inspect it"
show "$UDPACK" info ud-demo
show "$UDPACK" info --json ud-demo

step "extract the validator (entry 3) and run it with the database path"
show "$UDPACK" extract ud-demo 3 extracted-validator
show "$UDPACK" extract ud-demo 4 extracted.db
ls -l extracted-validator extracted.db
show ./extracted-validator "$work/extracted.db"

step "a damaged package is refused"
cp ud-demo ud-damaged
printf 'X' | dd of=ud-damaged bs=1 seek=100 conv=notrunc 2>/dev/null
if "$UDPACK" verify ud-damaged; then
  echo "demo: the damaged package verified" >&2
  exit 1
fi

printf '\nThe full rehearsal of an upgrade run on the simulated router comes with the simulator.\n'

# Sourced by tools/demo.sh and bench/run.sh: the sample package and the
# router of the 1.9 line that a rehearsed upgrade uses. Needs FIXTURES (the
# tests/e2e/fixtures directory) and UDPACK set by the caller.

WATCHDOG="fake-watchdog -t 5"
LED="fake-led --pattern upgrade"

# A router of the 1.9 line: /usr/bin/vek is one of the reference builds in
# the release digest list, and the version file names a release below the
# one it vouches for, so the digest decides.
make_router() {
  local image=$1 vek=$2
  mkdir -p "$image/etc/systemd/system" "$image/usr/bin" "$image/usr/sbin" "$image/sbin" \
    "$image/var/log" "$image/home"
  printf '1.9.4.0\n' >"$image/etc/qv_version"
  printf 'Welcome. Firmware 1.9.4.0.\n' >"$image/etc/motd"
  cp "$FIXTURES/vek/$vek" "$image/usr/bin/vek"
  for binary in sbin/qv_monitor usr/sbin/qvsshd sbin/nvlogger; do
    printf '#!/bin/sh\nexit 0\n' >"$image/$binary"
    chmod 755 "$image/$binary"
  done
  printf '20240101 00:00:00 - Upg: V0.0.1: Beginning upgrade\n' >"$image/var/log/upgrade_log"
  printf '20240101 00:00:09 - Successful firmware upgrade\n\n' >>"$image/var/log/upgrade_log"
}

# Makes the sample package in DIR (its path in PACKAGE, PACKAGE_ON_DEVICE
# where the router finds it): a stand-in file-system validator in entry 3
# and its database in entry 4, which install a visible change. Further
# arguments: a command to run udpack through (the demo shows it), or none.
make_sample_package() {
  local dir=$1; shift
  truncate -s 21M "$dir/rootfs"
  printf 'kernel image\n' >"$dir/kernel"
  printf 'factory settings\n' >"$dir/config"
  cp "$FIXTURES/fs-validator" "$dir/fs-validator"
  cat >"$dir/filesystem.db" <<'DB'
version=1.9.6.0
motd=Welcome. Firmware 1.9.6.0, installed by the rehearsed upgrade.
status=0
DB
  PACKAGE="$dir/ud$(date +%s).bin"
  PACKAGE_ON_DEVICE="/tmp/ramdisk/$(basename "$PACKAGE")"
  "$@" "$UDPACK" create -o "$PACKAGE" --version 1 --upgrade-name "rehearsal" \
    --release-name 1.9.6.0 --file-date "$(date +%Y%m%d)" --upgrade-id 196 \
    --entry-text 0=rootfs --entry-text 3=fs-validator --entry-text 4=filesystem.db \
    "$dir/rootfs" "$dir/kernel" "$dir/config" "$dir/fs-validator" "$dir/filesystem.db"
}

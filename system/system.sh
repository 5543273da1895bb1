# The real-kernel system tier: the armel build on Debian's own ARM kernel
# under qemu-system-arm, with a simulated NAND (nandsim) and QEMU's CFI NOR
# flash, Debian's armel BusyBox, mtd-utils and procps. Sourced by dev.sh,
# which provides ROOT, JOBS, log, install_packages, build_host and (from
# tools/armel.sh) build_armel.
#
#   cmd_system    ./dev.sh system: build or reuse the guest, boot it, run the
#                 rounds, print one table, fail when a row failed
#
# Everything the tier fetches or makes lives under build/system/: a private
# apt state for the armhf and armel packages (never the host's dpkg), the
# kernel, the NOR driver modules built for it, the initramfs, the flash
# images and each boot's console log.

SYSTEM_DIR=${SYSTEM_DIR:-$ROOT/build/system}
SYSTEM_HOST_PACKAGES=(qemu-system-arm gcc-arm-linux-gnueabi make cpio xz-utils mtd-utils
  e2fsprogs qemu-user-static)
# The guest's user land, armel: what the router's own image carries.
SYSTEM_GUEST_PACKAGES=(busybox-static mtd-utils procps libssl3 libstdc++6 coreutils)
# Pulled in by the closure of the above but of no use in the guest.
SYSTEM_GUEST_SKIP='^(perl-base|dpkg|tar|init-system-helpers|usr-is-merged|debianutils|base-files)$'
# Kernel modules the guest loads, in order (their dependencies are added).
SYSTEM_MODULES=(nandsim ubi deflate zstd ubifs virtio_mmio virtio_blk crc32c_generic ext4)
# Wall-clock limit of one boot, in seconds.
SYSTEM_BOOT_TIMEOUT=${SYSTEM_BOOT_TIMEOUT:-600}

system_die() { echo "system: $*" >&2; exit 1; }

# apt with the tier's own state: the machine's configured sources, the
# armhf, armel and amd64 package lists, an empty dpkg status.
system_apt() { APT_CONFIG=$SYSTEM_DIR/apt/apt.conf "$@"; }

system_apt_setup() {
  local d=$SYSTEM_DIR/apt
  mkdir -p "$d/state/lists/partial" "$d/cache/archives/partial" "$d/etc/preferences.d"
  [ -f "$d/status" ] || : >"$d/status"
  local before
  before=$(cat "$d/apt.conf" 2>/dev/null || true)
  cat >"$d/apt.conf" <<EOF
Dir::State "$d/state";
Dir::State::status "$d/status";
Dir::Cache "$d/cache";
Dir::Etc::preferences "$d/etc/preferences";
Dir::Etc::preferencesparts "$d/etc/preferences.d";
APT::Architecture "armhf";
APT::Architectures { "armhf"; "armel"; "amd64"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
EOF
  # A day-old list of the same architectures is fresh enough; the archive
  # moves the kernel on.
  if [ "$before" != "$(cat "$d/apt.conf")" ] || [ -z "$(find "$d/state/lists" -maxdepth 1 -name '*_Packages*' -mmin -1440 2>/dev/null | head -1)" ]; then
    log "system: fetching the armhf/armel package lists (private apt state in $d)"
    system_apt apt-get update -q >"$d/update.log" 2>&1 ||
      { tail -n 20 "$d/update.log" >&2; system_die "apt-get update (private state) failed; see $d/update.log"; }
  fi
}

# Version of the archive's armmp kernel ABI, e.g. 6.1.0-59-armmp.
system_kernel_release() {
  system_apt apt-cache depends linux-image-armmp 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { sub(/.*linux-image-/, ""); print; exit }'
}

# Downloads the named packages (exact names, with :arch) into $1.
system_download() {
  local dir=$1; shift
  mkdir -p "$dir"
  (cd "$dir" && system_apt apt-get download -q "$@" >download.log 2>&1) ||
    { tail -n 20 "$dir/download.log" >&2; system_die "apt-get download $* failed"; }
}

# The kernel, its headers and Debian's kbuild tools of the same version, and
# the few source files of the NOR drivers Debian leaves out of its ARM build
# (the CFI probe and Intel command set, physmap with device-tree support, the
# mtdparts parser), built as modules for that kernel.
system_kernel() {
  local rel=$1 ver
  local k=$SYSTEM_DIR/kernel/$rel
  [ -f "$k/.done" ] && return 0
  log "system: fetching kernel $rel and building the NOR modules"
  # Kernels the archive has moved on from are of no further use.
  rm -rf "$SYSTEM_DIR/kernel" && mkdir -p "$k"
  ver=$(system_apt apt-cache policy "linux-image-$rel" | awk '/Candidate:/ { print $2 }')
  system_download "$k/debs" "linux-image-$rel:armhf" "linux-headers-$rel:armhf" \
    "linux-headers-${rel%-armmp}-common" "linux-kbuild-${rel%%.0-*}:amd64=$ver" \
    "linux-source-${rel%%.0-*}=$ver"
  local deb
  for deb in "$k"/debs/linux-image-*.deb; do dpkg-deb -x "$deb" "$k/image"; done
  for deb in "$k"/debs/linux-headers-*.deb "$k"/debs/linux-kbuild-*.deb; do dpkg-deb -x "$deb" "$k/kbuild"; done
  local headers=$k/kbuild/usr/src/linux-headers-$rel
  [ -f "$headers/Makefile" ] || system_die "no headers for $rel in the packages"
  sed -i "s|^include /usr/src/|include $k/kbuild/usr/src/|" "$headers/Makefile"
  local src=linux-source-${rel%%.0-*} mod=$k/nor-mod
  mkdir -p "$k/src" "$mod"
  dpkg-deb --fsys-tarfile "$k"/debs/linux-source-*.deb | tar -xOf - "./usr/src/$src.tar.xz" |
    xz -dc | tar -x -C "$k/src" --wildcards "$src/drivers/mtd/chips/*" "$src/drivers/mtd/maps/physmap*" \
      "$src/drivers/mtd/parsers/cmdlinepart.c" || system_die "unpacking the kernel source failed"
  cp "$k/src/$src"/drivers/mtd/chips/{cfi_probe.c,cfi_util.c,gen_probe.c,cfi_cmdset_0001.c,fwh_lock.h} "$mod/"
  cp "$k/src/$src"/drivers/mtd/maps/physmap-*.[ch] "$k/src/$src/drivers/mtd/parsers/cmdlinepart.c" "$mod/"
  # Debian's kbuild is built for the host, so its modpost cannot size the
  # target's device-id tables: the modules are loaded by path, so the alias
  # table is left out.
  sed -i '/^MODULE_DEVICE_TABLE(of,/d' "$mod/physmap-core.c"
  cat >"$mod/Kbuild" <<'EOF'
ccflags-y := -DCONFIG_MTD_CFI=1 -DCONFIG_MTD_GEN_PROBE=1 -DCONFIG_MTD_CFI_UTIL=1 \
  -DCONFIG_MTD_CFI_INTELEXT=1 -DCONFIG_MTD_PHYSMAP_OF=1
obj-m := cmdlinepart.o cfi_util.o gen_probe.o cfi_probe.o cfi_cmdset_0001.o physmap.o
physmap-y := physmap-core.o
EOF
  make -C "$headers" M="$mod" ARCH=arm CROSS_COMPILE=arm-linux-gnueabi- CC=arm-linux-gnueabi-gcc-12 \
    -j "$JOBS" modules >"$mod/build.log" 2>&1 ||
    { tail -n 30 "$mod/build.log" >&2; system_die "building the NOR modules failed ($mod/build.log)"; }
  rm -rf "$k/src" "$k"/debs/linux-source-*.deb
  touch "$k/.done"
}

# The guest's armel packages, unpacked into one tree.
system_userland() {
  local u=$SYSTEM_DIR/userland want
  want="${SYSTEM_GUEST_PACKAGES[*]}"
  [ -f "$u/.done" ] && [ "$(cat "$u/.done")" = "$want" ] && return 0
  log "system: fetching the guest's armel packages (${SYSTEM_GUEST_PACKAGES[*]})"
  rm -rf "$u" && mkdir -p "$u/tree"
  local archives=$SYSTEM_DIR/apt/cache/archives
  rm -f "$archives"/*.deb
  system_apt apt-get install -q -d -y --no-install-recommends "${SYSTEM_GUEST_PACKAGES[@]/%/:armel}" \
    >"$u/download.log" 2>&1 || { tail -n 20 "$u/download.log" >&2; system_die "fetching the armel packages failed"; }
  local deb p
  for deb in "$archives"/*.deb; do
    p=$(dpkg-deb -f "$deb" Package)
    [[ $p =~ $SYSTEM_GUEST_SKIP ]] && continue
    if [ "$p" = coreutils ]; then dpkg-deb -x "$deb" "$u/coreutils"; else dpkg-deb -x "$deb" "$u/tree"; fi
    dpkg-deb -f "$deb" Package Version | paste -sd' ' >>"$u/versions"
  done
  rm -f "$archives"/*.deb
  echo "$want" >"$u/.done"
}

# The .ko files of the named modules and their dependencies, dependencies
# first, one path per line.
system_module_closure() {
  local root=$1; shift
  local -A seen=()
  local out=()
  visit() {
    local name=$1 f deps d
    [ -n "${seen[$name]:-}" ] && return 0
    seen[$name]=1
    f=$(find "$root" -name "$name.ko" -print -quit)
    [ -n "$f" ] || system_die "kernel module $name not found"
    deps=$(arm-linux-gnueabi-readelf -p .modinfo "$f" | sed -n 's/.*depends=//p' | tr ',' ' ')
    for d in $deps; do visit "$d"; done
    out+=("$f")
  }
  local m
  for m in "$@"; do visit "$m"; done
  printf '%s\n' "${out[@]}"
}

# The initramfs: the armel user land, the guest scripts, the modules and the
# armel build's programs the rounds run.
system_initramfs() {
  local rel=$1 out=$2 t=$SYSTEM_DIR/initramfs
  local k=$SYSTEM_DIR/kernel/$rel
  rm -rf "$t" && mkdir -p "$t/qv/modules" "$t/qv/bin"
  cp -a "$SYSTEM_DIR/userland/tree/." "$t/"
  rm -rf "$t/usr/share" "$t/usr/lib/arm-linux-gnueabi/gconv"
  # coreutils serves only the bench, beside BusyBox rather than over it.
  mkdir -p "$t/qv/coreutils"
  local f
  for f in md5sum sha1sum dd cp; do cp "$(find "$SYSTEM_DIR/userland/coreutils" -name "$f" -type f -print -quit)" "$t/qv/coreutils/"; done
  install -m 0755 "$ROOT/system/guest/init" "$t/init"
  cp "$ROOT"/system/guest/*.sh "$ROOT/tests/utils/flash/tool_table.sh" "$t/qv/"
  chmod 0755 "$t"/qv/round-*.sh
  { system_module_closure "$k/image/lib/modules/$rel" "${SYSTEM_MODULES[@]}"
    system_module_closure "$k/nor-mod" cmdlinepart cfi_probe physmap; } | while read -r f; do
    cp "$f" "$t/qv/modules/"
    basename "$f" .ko >>"$t/qv/modules/order"
  done
  for f in "${SYSTEM_GUEST_PROGRAMS[@]}"; do
    [ -x "$ROOT/$ARMEL_BUILD/$f" ] || system_die "$ARMEL_BUILD/$f is missing (the armel build)"
    cp "$ROOT/$ARMEL_BUILD/$f" "$t/qv/bin/"
  done
  (cd "$t" && find . | LC_ALL=C sort | cpio -o -H newc --quiet | gzip -1) >"$out.tmp"
  mv "$out.tmp" "$out"
}

# Boots the guest once: system_boot ROUND LOG [QEMU-ARGS...]. The guest runs
# the round and powers off; a guest that hangs is stopped after the limit.
system_boot() {
  local round=$1 console=$2; shift 2
  local rel=$SYSTEM_RELEASE
  local k=$SYSTEM_DIR/kernel/$rel
  rm -f "$console"
  local rc=0
  timeout --foreground -k 10 "$SYSTEM_BOOT_TIMEOUT" qemu-system-arm -M virt -cpu cortex-a15 -smp 1 \
    -m 1040M -nic none -display none -monitor "${SYSTEM_MONITOR:-none}" -serial "file:$console" -no-reboot \
    -kernel "$k/image/boot/vmlinuz-$rel" -initrd "$SYSTEM_DIR/initrd.gz" \
    -append "console=ttyAMA0 mem=64M@0x40000000 mem=32M@0x48000000 panic=-1 quiet cma=0 ${SYSTEM_KERNEL_ARGS:-} qv.round=$round" "$@" || rc=$?
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "system: the guest did not power off within ${SYSTEM_BOOT_TIMEOUT}s (console: $console)" >&2
  fi
  return $rc
}

# The programs of the armel build that go into the guest.
SYSTEM_GUEST_PROGRAMS=(tests/utils/utils_device_driver tests/utils/filesystem/filesystem_driver)

# The host tools, the kernel with its NOR modules and the guest's user land.
system_base() {
  install_packages "${SYSTEM_HOST_PACKAGES[@]}"
  mkdir -p "$SYSTEM_DIR"
  system_apt_setup
  SYSTEM_RELEASE=$(system_kernel_release)
  [ -n "$SYSTEM_RELEASE" ] || system_die "the archive names no linux-image-armmp kernel"
  system_kernel "$SYSTEM_RELEASE"
  system_userland
}

system_prepare() {
  system_base
  local p missing=0
  for p in "${SYSTEM_GUEST_PROGRAMS[@]}"; do [ -x "$ROOT/$ARMEL_BUILD/$p" ] || missing=1; done
  if [ $missing -eq 1 ]; then
    [ -d "$ROOT/$ARMEL_HOST_BUILD" ] || build_host "$ARMEL_HOST_BUILD"
    build_armel
  fi
  system_initramfs "$SYSTEM_RELEASE" "$SYSTEM_DIR/initrd.gz"
}

# Rows of the table: "NAME RESULT DETAIL", collected over the rounds.
SYSTEM_ROWS=()
SYSTEM_FAILED=0
system_row() {
  SYSTEM_ROWS+=("$(printf '%-44s %-5s %s' "$1" "$2" "${3:-}")")
  [ "$2" = pass ] || SYSTEM_FAILED=$((SYSTEM_FAILED + 1))
}

# The flash round: the library's operations on the real devices, then the
# tools' own table compared with what the real tools gave when it was
# recorded (which devsim's stand-ins must give as well).
system_round_flash() {
  local console=$SYSTEM_DIR/console-flash.log nor=$SYSTEM_DIR/nor.img
  rm -f "$nor" && truncate -s 64M "$nor"
  log "system: booting the guest for the flash round (console: $console)"
  local rc=0
  system_boot flash "$console" -drive "if=pflash,unit=1,format=raw,file=$nor" || rc=$?
  [ $rc -eq 0 ] || system_row boot FAIL "qemu exited with $rc"
  grep -q '^QV poweroff' "$console" || system_row guest FAIL "the guest did not finish its round (see $console)"
  local name result detail
  while read -r _ _ name result detail; do
    system_row "flash: $name" "$result" "$detail"
  done < <(grep -a '^QV row ' "$console" | tr -d '\r')
  local expected=$ROOT/tests/utils/flash/tool_table.expected got
  got=$(grep -a '^QV tool ' "$console" | tr -d '\r' | sed 's/^QV tool //')
  printf '%s\n' "$got" >"$SYSTEM_DIR/tool_table.real"
  local line want
  while read -r want; do
    name=${want%% *}
    line=$(grep -m1 "^$name " <<<"$got" || true)
    if [ "$line" = "$want" ]; then
      system_row "tool: $name" pass
    else
      system_row "tool: $name" FAIL "real tool gave '${line#"$name "}', table says '${want#"$name "}'"
    fi
  done <"$expected"
}

system_table() {
  local r
  printf '\n%-44s %-5s %s\n' "check (real kernel $SYSTEM_RELEASE)" result detail
  for r in "${SYSTEM_ROWS[@]}"; do printf '%s\n' "$r"; done
  if [ "$SYSTEM_FAILED" -ne 0 ]; then
    echo "system: $SYSTEM_FAILED of ${#SYSTEM_ROWS[@]} checks failed (consoles in $SYSTEM_DIR)" >&2
    return 1
  fi
  echo "system: all ${#SYSTEM_ROWS[@]} checks passed"
}

help_system() {
  cat <<'HELP'
usage: ./dev.sh system

The real-kernel tier: boots Debian's armhf armmp kernel under
qemu-system-arm (virt board, 96 MiB) with a simulated NAND (nandsim: 2 KiB
pages, 64 spare bytes, 128 KiB blocks, a bad block, a page that fails its
write and one that fails every read) and QEMU's CFI NOR flash, Debian's armel
BusyBox, mtd-utils and procps, and the armel build; runs the library's flash
operations, partition checks and MTD identity check on the real devices, and
the flash tools' case table; then a whole upgrade on a UBIFS root on the NAND
(a udpack package, the watchdog word read through QEMU's monitor) and a
second boot from the same flash; prints one table and fails when a row
failed. About 4 minutes on 2 cores.
Fetches (once, into build/system/, from the configured Debian archive) the
kernel, its headers and source for the NOR modules, and the armel packages.
HELP
}

cmd_system() {
  wants_help system "$@" && return 0
  [ $# -eq 0 ] || { echo "dev.sh system: no arguments expected (see ./dev.sh system --help)" >&2; exit 2; }
  system_prepare
  SYSTEM_ROWS=()
  SYSTEM_FAILED=0
  system_round_flash
  system_round_upgrade
  system_table
}

# The UBIFS root of the upgrade rounds: the guest's user land, the armel
# upgrader, and a router of the 1.9 line as the rehearsal makes one (the
# reference /usr/bin/vek, the version file, the parked daemons, the service
# files, a kept log with an earlier record), as a UBI image for a NAND of
# 2 KiB pages of four 512-byte sub-pages and 128 KiB blocks (nandsim's).
system_root_image() {
  local r=$SYSTEM_DIR/root out=$SYSTEM_DIR/carrier
  rm -rf "$r" "$out" && mkdir -p "$r" "$out"
  cp -a "$SYSTEM_DIR/userland/tree/." "$r/"
  rm -rf "$r/usr/share" "$r/usr/lib/arm-linux-gnueabi/gconv"
  local link
  qemu-arm-static "$r/bin/busybox" --list-full | while read -r link; do
    [ -e "$r/$link" ] || [ -L "$r/$link" ] || { mkdir -p "$r/$(dirname "$link")"; ln -s /bin/busybox "$r/$link"; }
  done
  mkdir -p "$r"/{proc,sys,dev,tmp,mnt,home,var/log,etc/systemd/system/getty.target.wants,usr/bin,usr/sbin,sbin}
  install -m 0755 "$ROOT/system/root/qv-init" "$r/sbin/qv-init"
  install -m 0755 "$ROOT/system/root/systemctl" "$r/usr/bin/systemctl"
  local d
  for d in /sbin/qv_monitor /usr/sbin/qvsshd /sbin/nvlogger; do install -m 0755 "$ROOT/system/root/daemon" "$r$d"; done
  install -m 0755 "$ROOT/$ARMEL_BUILD/upgrader/upgrader" "$r/usr/sbin/upgrader"
  install -m 0755 "$ROOT/tests/e2e/fixtures/vek/vek-1.9-3" "$r/usr/bin/vek"
  echo 1.9.4.0 >"$r/etc/qv_version"
  echo "release 1.9 before the upgrade" >"$r/etc/motd"
  echo "[Unit]" >"$r/etc/systemd/system/default.target"
  echo "[Unit]" >"$r/etc/systemd/system/getty.target.wants/user@example.com"
  echo "20200101 00:00:00 - earlier run kept" >"$r/var/log/upgrade_log"
  mkfs.ubifs -q -U -r "$r" -m 2048 -e 129024 -c 1000 -o "$SYSTEM_DIR/root.ubifs" ||
    system_die "mkfs.ubifs failed"
  cat >"$SYSTEM_DIR/ubinize.cfg" <<CFG
[root]
mode=ubi
image=$SYSTEM_DIR/root.ubifs
vol_id=0
vol_type=dynamic
vol_name=root
vol_flags=autoresize
CFG
  ubinize -o "$out/root.ubi" -m 2048 -s 512 -p 131072 "$SYSTEM_DIR/ubinize.cfg" || system_die "ubinize failed"
  # The package, made by the workstation's udpack: the validator in entry 3,
  # its database in entry 4, and a root-file-system entry that takes it
  # past the 20 MiB the device asks for.
  local p=$SYSTEM_DIR/package udpack=$ROOT/$ARMEL_HOST_BUILD/tools/udpack/udpack
  [ -x "$udpack" ] || build_host "$ARMEL_HOST_BUILD"
  rm -rf "$p" && mkdir -p "$p"
  echo kernel >"$p/kernel"
  head -c 22020096 /dev/zero >"$p/rootfs"
  echo config >"$p/config"
  cp "$ROOT/system/root/fs-validator" "$p/fs-validator"
  echo "database of release 1.9.6.0" >"$p/filesystem.db"
  (cd "$p" && "$udpack" --quiet create -o "$out/ud-system" --version 1 --upgrade-name system \
    --release-name 1.9.6.0 --file-date 20261221 --upgrade-id 196 \
    kernel rootfs config fs-validator filesystem.db) || system_die "udpack create failed"
  rm -f "$SYSTEM_DIR/carrier.img"
  mke2fs -q -t ext4 -d "$out" "$SYSTEM_DIR/carrier.img" 256M || system_die "mke2fs of the carrier disk failed"
}

# The two upgrade boots. The first powers off with QEMU kept (-no-shutdown)
# so the watchdog word can be read through QEMU's monitor before it quits.
system_round_upgrade() {
  local console=$SYSTEM_DIR/console-upgrade.log mon=$SYSTEM_DIR/monitor.fifo out=$SYSTEM_DIR/monitor.out
  system_root_image
  local disk=(-drive "if=none,file=$SYSTEM_DIR/carrier.img,format=raw,id=carrier"
    -device virtio-blk-device,drive=carrier)
  # The console of an earlier run must not be taken for this one's.
  rm -f "$mon" "$out" "$console" && mkfifo "$mon"
  log "system: booting the guest for the upgrade round (console: $console)"
  local rc=0 pid word=""
  SYSTEM_MONITOR="stdio" system_boot upgrade "$console" "${disk[@]}" -no-shutdown <"$mon" >"$out" 2>&1 &
  pid=$!
  exec 7>"$mon"
  local waited=0
  while [ $waited -lt "$SYSTEM_BOOT_TIMEOUT" ] && kill -0 "$pid" 2>/dev/null; do
    grep -aq '^QV poweroff' "$console" 2>/dev/null && break
    sleep 1; waited=$((waited + 1))
  done
  sleep 2
  printf 'xp /1wx 0x80056050\nquit\n' >&7
  exec 7>&-
  wait "$pid" || rc=$?
  word=$(tr -d '\r' <"$out" | grep -av 'xp ' | sed -n 's/.*80056050: *//p' | head -n 1)
  rm -f "$mon"
  if [ "$word" = 0x00001388 ]; then
    system_row "upgrade: watchdog word 5000 (QEMU monitor)" pass
  else
    system_row "upgrade: watchdog word 5000 (QEMU monitor)" FAIL "read '${word:-nothing}' (see $out)"
  fi
  system_rows_of "$console" upgrade
  grep -aq '^QV poweroff' "$console" || system_row "upgrade: guest" FAIL "the round did not finish (see $console)"

  console=$SYSTEM_DIR/console-second.log
  if ! grep -aq '^QV row upgrade-flash-saved pass' "$SYSTEM_DIR/console-upgrade.log"; then
    system_row "second: boot" FAIL "the first boot did not save the flash"
    return 0
  fi
  log "system: booting the guest again from the same flash (console: $console)"
  rc=0
  system_boot second "$console" "${disk[@]}" || rc=$?
  [ $rc -eq 0 ] || system_row "second: boot" FAIL "qemu exited with $rc"
  system_rows_of "$console" second
  grep -aq '^QV poweroff' "$console" || system_row "second: guest" FAIL "the round did not finish (see $console)"
}

# The "QV row NAME RESULT DETAIL" lines of a console log as table rows.
system_rows_of() {
  local name result detail
  while read -r _ _ name result detail; do
    system_row "$2: $name" "$result" "$detail"
  done < <(grep -a '^QV row ' "$1" | tr -d '\r')
}

# ./dev.sh bench --system: the bench programs built for armel (Release, in
# build/bench-armel) timed in the guest beside its BusyBox and coreutils, on
# files made here, with bench/alternate.sh's rounds; one table of ratios
# (bench/lib.sh's), then the sizes of the router's two programs. The guest
# is emulated (TCG), so its seconds are the emulator's and only the ratios
# count.
#   BENCH_ROUNDS (5)                rounds per row
#   BENCH_SYSTEM_PACKAGE_MIB (16)   the package verified, hashed and extracted
#   BENCH_SYSTEM_ENTRY_MIB (8)      its entry 3, the one extracted; also the copy
# The guest has 96 MiB: the files are sized to stay in its page cache.
SYSTEM_BENCH_BUILD=${SYSTEM_BENCH_BUILD:-build/bench-armel}

# The rows of the guest's table: id (as round-bench.sh names it), work, ours,
# reference, goal (the workstation table's, where it compares the same).
system_bench_rows() {
  local total=$1 entry=$2
  cat <<ROWS
start-bb|start a process|\`udpack --version\`|BusyBox \`true\`|-
start-cu|start a process|\`udpack --version\`|coreutils \`md5sum --version\`|-
verify-bb|verify a $total MiB package|\`udpack verify\`|BusyBox \`md5sum\`|-
verify-cu|verify a $total MiB package|\`udpack verify\`|coreutils \`md5sum\`|≤ 1.05
sha1-bb|SHA-1 of $total MiB|\`GenerateSHA1HashFromFile\`|BusyBox \`sha1sum\`|-
sha1-cu|SHA-1 of $total MiB|\`GenerateSHA1HashFromFile\`|coreutils \`sha1sum\`|about 0.5
extract-bb|extract a $entry MiB entry (after verifying)|\`udpack extract\`|BusyBox \`md5sum\` + \`dd bs=64K\` of the range|-
extract-cu|extract a $entry MiB entry (after verifying)|\`udpack extract\`|coreutils \`md5sum\` + \`dd bs=64K\` of the range|≤ 1.1
copy-bb|copy $entry MiB|\`DuplicateFile\` + \`sync\`|BusyBox \`cp\` + \`sync\`|-
copy-cu|copy $entry MiB|\`DuplicateFile\` + \`sync\`|coreutils \`cp\` + \`sync\`|-
ROWS
}

system_bench() {
  local rounds=${BENCH_ROUNDS:-5} total=${BENCH_SYSTEM_PACKAGE_MIB:-16} entry=${BENCH_SYSTEM_ENTRY_MIB:-8}
  local build=$ROOT/$SYSTEM_BENCH_BUILD
  . "$ROOT/bench/lib.sh"
  system_base
  deps_armel
  log "building the bench programs for armel ($SYSTEM_BENCH_BUILD, Release)"
  armel_configure "$build" -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
  cmake --build "$build" -j "$JOBS" --target udpack bench_tool upgrader p12unwrap
  # No flash suites in this boot.
  local -a SYSTEM_GUEST_PROGRAMS=()
  system_initramfs "$SYSTEM_RELEASE" "$SYSTEM_DIR/initrd.gz"

  local c=$SYSTEM_DIR/bench-carrier
  rm -rf "$c" && mkdir -p "$c/bin" "$c/work"
  cp "$build/tools/udpack/udpack" "$build/bench/bench_tool" "$c/bin/"
  cp "$ROOT/bench/alternate.sh" "$c/"
  (
    cd "$c/work"
    # The armel udpack (under qemu-user) makes the package the guest reads.
    printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$ARMEL_SYSROOT/bin/run-armel" "$build/tools/udpack/udpack" >../udpack-armel
    chmod +x ../udpack-armel
    UDPACK=$c/udpack-armel
    make_package package.ud "$total" "$entry"
    mv entry3 copy-source
    rm -f entry0 entry1 entry2 entry4
    printf 'BENCH_ROUNDS=%s\nENTRY3_OFFSET=%s\nENTRY3_BYTES=%s\n' "$rounds" "$ENTRY3_OFFSET" "$ENTRY3_BYTES" >"$c/bench.env"
    rm ../udpack-armel
  )
  local disk=$SYSTEM_DIR/bench-carrier.img
  rm -f "$disk"
  mke2fs -q -t ext4 -d "$c" "$disk" "$((total + 5 * entry + 32))M" || system_die "mke2fs of the bench disk failed"
  rm -rf "$c"

  local console=$SYSTEM_DIR/console-bench.log rc=0
  log "system: booting the guest for the bench round (console: $console)"
  system_boot bench "$console" -drive "if=none,file=$disk,format=raw,id=carrier" \
    -device virtio-blk-device,drive=carrier || rc=$?
  rm -f "$disk"
  [ $rc -eq 0 ] || system_die "the bench guest failed (qemu exited with $rc; console: $console)"
  grep -aq '^QV bench-done' "$console" || system_die "the bench round did not finish (console: $console)"
  grep -aq '^QV bench-cmp pass' "$console" || system_die "the extracted entry differs from its byte range"

  local id work ours reference goal lines count failed=0
  ROWS=()
  while IFS='|' read -r id work ours reference goal; do
    lines=$(grep -a "^QV bench $id " "$console" | tr -d '\r' | cut -d' ' -f4-)
    count=$(grep -c . <<<"$lines" || true)
    if [ "$count" -ne "$rounds" ]; then
      note "bench: row $id has $count of $rounds rounds (console: $console)"
      failed=1
      continue
    fi
    row "$work" "$ours" "$reference" "$goal" <<<"$lines"
  done < <(system_bench_rows "$total" "$entry")
  printf '\nIn the real-kernel guest (kernel %s on the virt board, emulated by TCG): the seconds\n' "$SYSTEM_RELEASE"
  printf "are the emulator's, only the ratios count. Goals are the workstation table's.\n"
  print_table
  printf "\nThe router's programs (armel, Release):\n\n| program | as built | stripped |\n|---|---|---|\n"
  local p f stripped
  stripped=$(mktemp)
  for p in upgrader/upgrader p12unwrap/p12unwrap; do
    f=$build/$p
    arm-linux-gnueabi-strip -o "$stripped" "$f"
    printf '| %s | %s bytes | %s bytes |\n' "${p##*/}" "$(stat -c %s "$f")" "$(stat -c %s "$stripped")"
  done
  rm -f "$stripped"
  return $failed
}

#!/bin/bash
# Makes this router build's packages, checks what they hold, installs the
# Debian package's contents into a staging root and runs the installed
# upgrader in the simulated router (under the target's emulator): the rows
# of the whole-run suite named below, on the packaged program.
#   installed_package_test.sh BUILD_DIR CPACK READELF EMULATOR UPGRADE_RUN_TESTS ARCH
set -euo pipefail
build=$1 cpack=$2 readelf=$3 emulator=$4 runs=$5 arch=$6
work=$build/installed-package-test
rows='Table/UpgradeRun.EndsAsExpected/UsageFailure_HostTools:Table/UpgradeRun.EndsAsExpected/Release19xxSucceeds_HostTools:Table/UpgradeRun.EndsAsExpected/Release1889Succeeds_BusyBox'

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work" && mkdir -p "$work"
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$work"/out/*.deb)
tars=("$work"/out/*.tar.gz)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb in $work/out"
[ ${#tars[@]} -eq 1 ] && [ -f "${tars[0]}" ] || fail "expected one tarball in $work/out"
deb=${debs[0]}
dpkg-deb -I "$deb"

# The control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture), not $arch"
case $(field Version) in [0-9]*.[0-9]*.[0-9]*) ;; *) fail "Version $(field Version)" ;; esac
for lib in libc6 libstdc++6 libssl3; do
  [[ ", $(field Depends)," == *", $lib (>= "[0-9]*"),"* ]] ||
    fail "Depends ($(field Depends)) has no versioned $lib"
done

# The files: the two programs stripped, their manual pages; the tarball the same.
root=$work/root
dpkg-deb -x "$deb" "$root"
mkdir -p "$work/tar" && tar -C "$work/tar" -xzf "${tars[0]}"
list() { (cd "$1" && find . -type f | sort); }
[ "$(list "$root")" = "$(list "$work/tar")" ] ||
  fail "the tarball holds other files than the .deb: $(diff <(list "$root") <(list "$work/tar") || true)"
for f in usr/sbin/upgrader usr/bin/p12unwrap usr/share/man/man8/upgrader.8.gz \
         usr/share/man/man1/p12unwrap.1.gz; do
  [ -f "$root/$f" ] || fail "$f is not in the package: $(list "$root" | tr '\n' ' ')"
done
for f in usr/sbin/upgrader usr/bin/p12unwrap; do
  ! "$readelf" -S --wide "$root/$f" | grep -q '\.symtab' || fail "$f is not stripped"
done
for page in "$root"/usr/share/man/*/*.gz; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
  [ -z "$warnings" ] || fail "man -l $page: $warnings"
done

# The packaged programs run: p12unwrap refuses no arguments the way the
# configuration scripts expect, and the upgrader runs whole upgrades inside
# devsim.
out=$("$emulator" "$root/usr/bin/p12unwrap" 2>/dev/null) && fail "p12unwrap without arguments succeeded"
[ "$out" = $'Argument count failed\n0' ] || fail "p12unwrap without arguments printed: $out"
QV_UPGRADER_UNDER_TEST=$root/usr/sbin/upgrader "$emulator" --suite "$runs" --gtest_filter="$rows" \
  2>&1 | tee "$work/runs.log"
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] || fail "the installed upgrader's runs failed"
grep -q "upgrader under test: $root/usr/sbin/upgrader" "$work/runs.log" || fail "the runs did not use the installed upgrader"
grep -q '\[  PASSED  \] 3 tests' "$work/runs.log" || fail "not all three runs passed"
echo "installed package: $(basename "$deb") runs"

#!/bin/sh
# Second boot: the same flash as the first boot left it (nandsim keeps its
# pages in RAM only, so the first boot saved the root partition's pages on
# the carrier disk and they are written back before UBI attaches), then the
# checks of what the run left: the kept log, the marker, the parked
# binaries, the installed release.
set -u
mkdir -p /carry /newroot
mount -t ext4 /dev/vda /carry || { echo "QV row second-carrier FAIL cannot mount /dev/vda"; exit 1; }
if ! nandwrite -q -k /dev/mtd2 /carry/nand2.img >/tmp/restore.log 2>&1; then
  echo "QV row second-flash-back FAIL $(tail -n 2 /tmp/restore.log | tr '\n' ' ')"
  exit 1
fi
ubiattach -p /dev/mtd2 -d 0 >/tmp/ubi.log 2>&1 && mount -t ubifs -o ro ubi0:root /newroot >>/tmp/ubi.log 2>&1 ||
  { echo "QV row second-root-mounts FAIL $(tail -n 3 /tmp/ubi.log | tr '\n' ' ')"; exit 1; }
echo "QV row second-root-mounts pass"
R=/newroot
check() {
  if eval "$2"; then echo "QV row $1 pass"; else echo "QV row $1 FAIL $3"; fi
}
check second-installed-release '[ "$(cat $R/etc/qv_version)" = 1.9.6.0 ]' "qv_version is $(cat $R/etc/qv_version)"
check second-validator-ran '[ -f $R/etc/fs-validator.ran ]' "no /etc/fs-validator.ran"
check second-marker-gone '[ ! -e $R/etc/upgrade_started ]' "/etc/upgrade_started remains"
check second-log-kept 'grep -q "Successful firmware upgrade" $R/var/log/upgrade_log' "no success record in the kept log"
check second-log-history 'grep -q "earlier run kept" $R/var/log/upgrade_log' "the kept log lost its history"
for b in /sbin/qv_monitor /usr/sbin/qvsshd /sbin/nvlogger; do
  check "second-restored-${b##*/}" "[ -x $R$b ] && [ ! -e $R$b.disabled ]" "$b not restored"
done
check second-services-preset 'grep -q "^systemctl preset-all$" $R/var/log/systemctl.calls' "no systemctl preset-all"
check second-getty-masked 'grep -q "^systemctl mask user@example.com$" $R/var/log/systemctl.calls' "no systemctl mask"
check second-package-gone '! ls /carry/ud-* >/dev/null 2>&1' "the package is still on the RAM disk"
sed 's/^/QV log /' $R/var/log/upgrade_log
umount /newroot

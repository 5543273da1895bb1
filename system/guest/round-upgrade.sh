#!/bin/sh
# First boot of the upgrade rounds: puts the root file system image (UBI
# with one UBIFS volume, made by the host) on NAND partition 2 and has init
# switch into it; its /sbin/qv-init runs the upgrade.
set -u
mkdir -p /carry /newroot
mount -t ext4 -o ro /dev/vda /carry || { echo "QV row upgrade-carrier FAIL cannot mount /dev/vda"; exit 1; }
ubiformat /dev/mtd2 -y -q -f /carry/root.ubi >/tmp/ubi.log 2>&1 &&
  ubiattach -p /dev/mtd2 -d 0 >>/tmp/ubi.log 2>&1 &&
  mount -t ubifs ubi0:root /newroot >>/tmp/ubi.log 2>&1 ||
  { echo "QV row upgrade-root-on-ubifs FAIL $(tail -n 3 /tmp/ubi.log | tr '\n' ' ')"; exit 1; }
echo "QV row upgrade-root-on-ubifs pass"
umount /carry
mount --move /dev /newroot/dev
# Only the first process may switch the root: init does it on this word.
touch /switch-root

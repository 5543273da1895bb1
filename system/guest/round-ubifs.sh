# UBIFS on the simulated NAND, made as the router's root is (sourced by the
# flash round): the compression attribute through the library and the
# compr= remounts are UBIFS's own. Rows as in round-flash.sh.
FS=/qv/bin/filesystem_driver
ROOTFS=/mnt/root

fs_row() {
  local name=$1 want=$2 got
  shift 2
  got=$("$FS" "$@" 2>/tmp/fs.err | tr '\n' ' ' | sed 's/ *$//')
  same "$name" "$got" "$want"
}

if ubiattach -p /dev/mtd2 -d 0 >/tmp/ubi.log 2>&1 && ubimkvol /dev/ubi0 -N root -m >>/tmp/ubi.log 2>&1 &&
  mkdir -p $ROOTFS && mount -t ubifs -o compr=none ubi0:root $ROOTFS >>/tmp/ubi.log 2>&1; then
  say ubifs-mount pass
  mkdir $ROOTFS/home_tmp
  echo data >$ROOTFS/home_tmp/file
  # UBIFS gives new inodes the attribute (it compresses by default; compr=
  # picks the compressor), unlike ext4.
  fs_row ubifs-fresh-directory-has-it "result=1 compressed=1" check $ROOTFS/home_tmp
  fs_row ubifs-clear "result=1" modify $ROOTFS/home_tmp 0
  fs_row ubifs-check-cleared "result=1 compressed=0" check $ROOTFS/home_tmp
  fs_row ubifs-enable "result=1" enable $ROOTFS/home_tmp
  fs_row ubifs-check-set "result=1 compressed=1" check $ROOTFS/home_tmp
  fs_row ubifs-new-file-has-it "result=1 compressed=1" check "$(touch $ROOTFS/home_tmp/new && echo $ROOTFS/home_tmp/new)"
  mount -o remount,compr=zlib $ROOTFS && grep -q "ubi0:root $ROOTFS ubifs .*compr=zlib" /proc/mounts
  same ubifs-remount-zlib "$?" 0
  mount -o remount,compr=none $ROOTFS && grep -q "ubi0:root $ROOTFS ubifs .*compr=none" /proc/mounts
  same ubifs-remount-none "$?" 0
  umount $ROOTFS && ubidetach -d 0 >/dev/null 2>&1
else
  say ubifs-mount FAIL "$(tail -n 3 /tmp/ubi.log | tr '\n' ' ')"
  failures=$((failures + 1))
fi

#!/bin/sh
# The bench round (./dev.sh bench --system): our armel programs timed beside
# the device's own tools, BusyBox's applets and coreutils', on the same
# files, with the rounds of bench/alternate.sh. The carrier disk holds the
# programs, the files (made on the host) and bench.env with the sizes; each
# row's rounds go to the console as "QV bench ROW RATIO OURS REFERENCE".
set -u
mkdir -p /carry
mount -t ext4 /dev/vda /carry || { echo "QV bench-error cannot mount /dev/vda"; exit 1; }
. /carry/bench.env
. /carry/alternate.sh
export BENCH_ROUNDS
# The guest's Cortex-A15 has NEON, the router's ARM926 has not: libcrypto
# takes its plain ARMv4 code, as it does on the router.
export OPENSSL_armcap=0
TOOL=/carry/bin/bench_tool
UD=/carry/bin/udpack
BB=/bin/busybox
CU=/qv/coreutils
cd /carry/work || exit 1
# Warm the page cache: both sides read the same cached bytes.
cat package.ud copy-source >/dev/null

rows() {
  id=$1; shift
  alternate "$@" | sed "s/^/QV bench $id /"
}
# A process's start-up alone, which every row below includes: ours loads
# libcrypto and libstdc++, BusyBox is static, coreutils loads the C library
# alone.
rows start-bb 5 "$UD --version" "$BB true"
rows start-cu 5 "$UD --version" "$CU/md5sum --version"
range="if=package.ud of=out-range bs=64K iflag=skip_bytes,count_bytes skip=$ENTRY3_OFFSET count=$ENTRY3_BYTES"
rows verify-bb 3 "$UD verify package.ud" "$BB md5sum package.ud"
rows verify-cu 3 "$UD verify package.ud" "$CU/md5sum package.ud"
rows sha1-bb 3 "$TOOL sha1 package.ud" "$BB sha1sum package.ud"
rows sha1-cu 3 "$TOOL sha1 package.ud" "$CU/sha1sum package.ud"
rows extract-bb 3 "$UD extract package.ud 3 out-extract" "$BB md5sum package.ud && $BB dd $range"
if cmp -s out-extract out-range; then echo "QV bench-cmp pass"; else echo "QV bench-cmp FAIL"; fi
rows extract-cu 3 "$UD extract package.ud 3 out-extract" "$CU/md5sum package.ud && $CU/dd $range"
rows copy-bb 3 "$TOOL copy copy-source out-copy && sync" "$BB cp copy-source out-copy2 && sync"
rows copy-cu 3 "$TOOL copy copy-source out-copy && sync" "$CU/cp copy-source out-copy2 && sync"
rm -f out-extract out-range out-copy out-copy2
cd / && umount /carry
echo "QV bench-done"

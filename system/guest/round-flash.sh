#!/bin/sh
# The library's flash operations, partition checks and MTD identity check on
# the guest's real MTD devices, through the armel build's driver program and
# Debian's mtd-utils. Each row prints "QV row NAME pass|FAIL DETAIL".
#
# NAND: /dev/mtd0, 8 MiB of 2 KiB pages in 128 KiB blocks, block 40 bad from
# the start, page 3202 (block 50) failing every write, page 3520
# (block 55) failing every read. NOR: /dev/mtd5, 2 MiB in 256 KiB blocks.
set -u
DRIVER=/qv/bin/utils_device_driver
NAND=/dev/mtd0
NOR=/dev/mtd5
NAND_SIZE=8388608
NOR_SIZE=2097152
EB=131072
NOR_EB=262144
failures=0

say() { echo "QV row $1 $2 ${3:-}"; }

# sha1 of LENGTH bytes of FILE from OFFSET.
digest_of() {
  head -c $(($2 + $3)) "$1" | tail -c "$3" | sha1sum | cut -d' ' -f1
}
ff_digest() { head -c "$1" /dev/zero | tr '\000' '\377' | sha1sum | cut -d' ' -f1; }

# row NAME WANT [--dump PATH] OPERATION ARGS...: the driver's result must be
# WANT; its output stays in /tmp/row.out for the checks that follow.
row() {
  local name=$1 want=$2
  shift 2
  rm -f /tmp/upgrade_log
  "$DRIVER" "$@" >/tmp/row.out 2>/tmp/row.err
  local got
  got=$(grep -o "result: [a-z]*" /tmp/row.out | sed "s/result: //")
  if [ "$got" = "$want" ]; then
    say "$name" pass
    return 0
  fi
  say "$name" FAIL "result ${got:-none}, wanted $want: $(grep -v '^log:' /tmp/row.err | tail -n 3 | tr '\n' ' ')"
  sed 's/^/    /' /tmp/row.out /tmp/row.err
  failures=$((failures + 1))
  return 1
}

# same NAME GOT WANT: a content check.
same() {
  if [ "$2" = "$3" ]; then
    say "$1" pass
  else
    say "$1" FAIL "got $2, wanted $3"
    failures=$((failures + 1))
  fi
}

dumped() { sed -n "s|^dump: $1 [0-9]* ||p" /tmp/row.out; }

rm -f /tmp/upgrade_log
head -c 10000 /dev/urandom >/tmp/p10k
head -c 1000 /tmp/p10k >/tmp/p1k
head -c 4096 /tmp/p10k >/tmp/p4k
P10K=$(sha1sum </tmp/p10k | cut -d' ' -f1)
P1K=$(sha1sum </tmp/p1k | cut -d' ' -f1)
P4K=$(sha1sum </tmp/p4k | cut -d' ' -f1)
EMPTY=$(sha1sum </dev/null | cut -d' ' -f1)

# ---- identity against the kernel's own sysfs
row mtd-nand-identity true validate-mtd mtd0 "NAND simulator partition 0" $NAND_SIZE 1 nand
row mtd-nor-identity true validate-mtd mtd5 nor-test $NOR_SIZE 1 nor
row mtd-at-least true validate-mtd mtd5 nor-test 1048576 0 nor
row mtd-exact-size-differs false validate-mtd mtd5 nor-test 1048576 1 nor
row mtd-type-differs false validate-mtd mtd0 "NAND simulator partition 0" $NAND_SIZE 1 nor
row mtd-label-differs false validate-mtd mtd5 nor-Test $NOR_SIZE 1 nor
row mtd-missing false validate-mtd mtd99 x 1 0 nor

# ---- NOR through mtd_debug
row nor-erase-all true erase-nor $NOR 0 $NOR_SIZE &&
  same nor-erase-all-content "$(digest_of $NOR 0 $NOR_SIZE)" "$(ff_digest $NOR_SIZE)"
row nor-write-in-block true write-nor $NOR 100 /tmp/p1k 1000 &&
  same nor-write-in-block-content "$(digest_of $NOR 100 1000)" "$P1K"
row nor-write-across-blocks true write-nor $NOR $((NOR_EB - 500)) /tmp/p10k 10000 &&
  same nor-write-across-blocks-content "$(digest_of $NOR $((NOR_EB - 500)) 10000)" "$P10K"
row nor-read-across-blocks true --dump /tmp/x read-nor $NOR $((NOR_EB - 500)) /tmp/x 10000 &&
  same nor-read-across-blocks-content "$(dumped /tmp/x)" "$P10K"
row nor-write-at-end true write-nor $NOR $((NOR_SIZE - 4096)) /tmp/p4k 4096 &&
  same nor-write-at-end-content "$(digest_of $NOR $((NOR_SIZE - 4096)) 4096)" "$P4K"
row nor-read-at-end true --dump /tmp/x read-nor $NOR $((NOR_SIZE - 4096)) /tmp/x 4096 &&
  same nor-read-at-end-content "$(dumped /tmp/x)" "$P4K"
row nor-read-past-end false read-nor $NOR $((NOR_SIZE - 100)) /tmp/x 200
row nor-write-short-file false write-nor $NOR 0 /tmp/p1k 4096
row nor-erase-unaligned false erase-nor $NOR 100 1000
row nor-erase-block true erase-nor $NOR $NOR_EB $NOR_EB &&
  same nor-erase-block-content "$(digest_of $NOR $NOR_EB $NOR_EB)" "$(ff_digest $NOR_EB)" &&
  same nor-erase-block-spares-neighbour "$(digest_of $NOR 100 1000)" "$P1K"
row nor-write-buffer true write-buffer-nor $NOR $((2 * NOR_EB)) /tmp/p10k &&
  same nor-write-buffer-content "$(digest_of $NOR $((2 * NOR_EB)) 10000)" "$P10K" &&
  same nor-write-buffer-no-temp "$(ls /tmp/norBuffer 2>&1 >/dev/null | wc -l)" 1
row nor-validate-1 true validate-nor $NOR 100 1 "$(head -c 1 /tmp/p1k | sha1sum | cut -d' ' -f1)"
row nor-validate-10000 true validate-nor $NOR $((2 * NOR_EB)) 10000 "$P10K"
row nor-validate-300000 true validate-nor $NOR 0 300000 "$(digest_of $NOR 0 300000)"
row nor-validate-wrong false validate-nor $NOR 100 1000 "$P10K"
row nor-validate-upper-case false validate-nor $NOR 100 1000 "$(echo "$P1K" | tr a-f A-F)"
same nor-validate-no-temp "$(ls /tmp/tmpNORFile 2>/dev/null | wc -l)" 0

# ---- NAND through flash_erase, nandwrite and nanddump
row nand-erase-all true erase-nand $NAND 0 0 &&
  same nand-erase-all-content "$(digest_of $NAND 0 $((40 * EB)))" "$(ff_digest $((40 * EB)))"
row nand-write-in-page true write-nand $NAND 0 /tmp/p1k 0 &&
  same nand-write-in-page-content "$(digest_of $NAND 0 2048)" \
    "$({ cat /tmp/p1k; head -c 1048 /dev/zero | tr '\000' '\377'; } | sha1sum | cut -d' ' -f1)"
row nand-read-in-page true --dump /tmp/x read-nand $NAND 0 /tmp/x 1000 &&
  same nand-read-in-page-content "$(dumped /tmp/x)" "$P1K"
row nand-write-across-pages true write-nand $NAND 4096 /tmp/p10k 0 &&
  same nand-write-across-pages-content "$(digest_of $NAND 4096 10000)" "$P10K"
row nand-read-across-pages true --dump /tmp/x read-nand $NAND 4096 /tmp/x 10000 &&
  same nand-read-across-pages-content "$(dumped /tmp/x)" "$P10K"
row nand-write-across-blocks true write-nand $NAND $((EB - 4096)) /tmp/p10k 0 &&
  same nand-write-across-blocks-content "$(digest_of $NAND $((EB - 4096)) 10000)" "$P10K"
row nand-validate-across-blocks true validate-nand $NAND $((EB - 4096)) 10000 "$P10K"
row nand-validate-one-page true validate-nand $NAND 0 1000 "$P1K"
row nand-validate-4096 true validate-nand $NAND 4096 4096 "$P4K"
row nand-validate-empty true validate-nand $NAND 0 0 "$EMPTY"
row nand-validate-wrong false validate-nand $NAND 4096 10000 "$P1K"
same nand-validate-no-temp "$(ls /tmp/tmpNANDFile /tmp/tmpNANDFile.concat 2>/dev/null | wc -l)" 0
row nand-write-at-end true write-nand $NAND $((NAND_SIZE - 2048)) /tmp/p1k 0 &&
  row nand-validate-at-end true validate-nand $NAND $((NAND_SIZE - 2048)) 1000 "$P1K"
row nand-write-past-end false write-nand $NAND $((NAND_SIZE - 2048)) /tmp/p10k 0
row nand-write-unaligned false write-nand $NAND 100 /tmp/p1k 0
row nand-read-unaligned false read-nand $NAND 100 /tmp/x 1000
# Block 40 is bad: the writer and the reader both step over it.
row nand-write-over-bad-block true write-nand $NAND $((40 * EB - 4096)) /tmp/p10k 0 &&
  row nand-validate-over-bad-block true validate-nand $NAND $((40 * EB - 4096)) 10000 "$P10K"
# Page 3202 (block 50) fails its write: nandwrite -m erases the block, marks
# it bad and writes the block again in the next one.
row nand-write-failing-page true write-nand $NAND $((50 * EB)) /tmp/p10k 0 &&
  row nand-validate-after-failing-page true validate-nand $NAND $((50 * EB)) 10000 "$P10K"
same nand-failing-page-marked-bad "$(cat /sys/class/mtd/mtd0/bad_blocks)" 2
# Page 3520 (block 55) cannot be read back.
row nand-write-grave-page true write-nand $NAND $((55 * EB)) /tmp/p10k 0 &&
  row nand-validate-grave-page false validate-nand $NAND $((55 * EB)) 10000 "$P10K"
row nand-write-buffer true write-buffer-nand $NAND $((60 * EB)) /tmp/p10k &&
  row nand-validate-buffer true validate-nand $NAND $((60 * EB)) 10000 "$P10K" &&
  same nand-write-buffer-keeps-temp "$(sha1sum </tmp/nandBuffer | cut -d' ' -f1)" "$P10K"
row nand-erase-blocks true erase-nand $NAND $EB 2 &&
  same nand-erase-blocks-content "$(digest_of $NAND $EB $((2 * EB)))" "$(ff_digest $((2 * EB)))" &&
  same nand-erase-blocks-spares-neighbour "$(digest_of $NAND 4096 10000)" "$P10K"
row nand-erase-past-end false erase-nand $NAND $((63 * EB)) 2 &&
  same nand-erase-past-end-erased-what-fits "$(digest_of $NAND $((NAND_SIZE - 2048)) 1000)" "$(ff_digest 1000)"

. /qv/round-ubifs.sh
echo "QV flash-failures $failures"

# The tools alone, case by case, for the host to compare with what devsim's
# stand-ins do.
sh /qv/tool_table.sh /dev/mtd1 /dev/mtd6 | sed "s/^/QV tool /"
[ "$failures" -eq 0 ]

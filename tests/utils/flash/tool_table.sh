#!/bin/sh
# The flash tools' behaviour, case by case: the same commands run against the
# real mtd-utils on a real kernel (the system tier's guest) and against
# devsim's stand-ins, and each run's lines must equal tool_table.expected,
# which was recorded from the real tools.
#
#   tool_table.sh NAND-DEVICE NOR-DEVICE
#
# NAND-DEVICE: 2 MiB, 2 KiB pages, 64 spare bytes, 128 KiB blocks, no bad
# block. NOR-DEVICE: 2 MiB, byte-writable, 256 KiB blocks. Each case starts
# from the partition erased and filled with a pattern, runs its command and
# prints "NAME exit=STATUS out=SHA1-OF-FILE flash=SHA1-OF-PARTITION", where
# the file is /tmp/d (what a read left, "none" when there is none).
set -u
NAND=$1
NOR=$2
SIZE=2097152

digest() { sha1sum | cut -d' ' -f1; }
seq -w 0 999999 | tr -d '\n' | head -c $SIZE >/tmp/pattern
head -c 10000 /tmp/pattern | tr 0-9 a-j >/tmp/src
head -c 3000 /tmp/src >/tmp/src3k

reset_nand() {
  flash_erase -q "$NAND" 0 0 >/dev/null 2>&1 && nandwrite -q -p "$NAND" /tmp/pattern >/dev/null 2>&1 ||
    echo "tool_table: cannot prepare $NAND" >&2
}
reset_nor() {
  mtd_debug erase "$NOR" 0 $SIZE >/dev/null 2>&1 &&
    mtd_debug write "$NOR" 0 $SIZE /tmp/pattern >/dev/null 2>&1 ||
    echo "tool_table: cannot prepare $NOR" >&2
}

# case NAME nand|nor COMMAND...: COMMAND runs through the shell.
case_() {
  local name=$1 flash=$2 device status out
  shift 2
  if [ "$flash" = nand ]; then device=$NAND; reset_nand; else device=$NOR; reset_nor; fi
  rm -f /tmp/d
  sh -c "$*" >/dev/null 2>&1
  status=$?
  if [ -f /tmp/d ]; then out=$(digest </tmp/d); else out=none; fi
  echo "$name exit=$status out=$out flash=$(head -c $SIZE "$device" | digest)"
}

N=$NAND
R=$NOR
case_ nor-read nor "mtd_debug read $R 100 10000 /tmp/d"
case_ nor-read-past-end nor "mtd_debug read $R 2097052 200 /tmp/d"
case_ nor-write-past-end nor "mtd_debug erase $R 1835008 262144 && mtd_debug write $R 2097100 200 /tmp/src"
case_ nor-write-short-file nor "mtd_debug erase $R 0 262144 && mtd_debug write $R 0 20000 /tmp/src"
case_ nor-erase-off-grid nor "mtd_debug erase $R 100 1000"
case_ nor-erase-past-end nor "mtd_debug erase $R 1835008 524288"
case_ nor-erase-block nor "mtd_debug erase $R 262144 262144"
case_ nand-dump-data nand "nanddump -f /tmp/d -l 4096 -s 2048 $N"
# The spare bytes hold the real driver's ECC: only their count is compared.
case_ nand-dump-with-o nand "nanddump -f /tmp/o -o -l 4096 -s 2048 $N && wc -c </tmp/o >/tmp/d"
case_ nand-dump-omitoob nand "nanddump -f /tmp/d --omitoob -l 4096 -s 2048 $N"
case_ nand-dump-part-page nand "nanddump -f /tmp/d --omitoob -l 1000 -s 0 $N"
case_ nand-dump-off-grid nand "nanddump -f /tmp/d --omitoob -l 1000 -s 100 $N"
case_ nand-dump-past-end nand "nanddump -f /tmp/d --omitoob -l 8192 -s 2093056 $N"
case_ nand-dump-to-end nand "nanddump -f /tmp/d --omitoob -l 0 -s 2093056 $N"
case_ nand-write nand "flash_erase $N 0 1 && nandwrite -p -m -s 2048 $N /tmp/src"
case_ nand-write-no-pad nand "flash_erase $N 0 1 && nandwrite -m -s 0 $N /tmp/src"
case_ nand-write-off-grid nand "flash_erase $N 0 1 && nandwrite -p -m -s 100 $N /tmp/src"
case_ nand-write-past-end nand "flash_erase $N 1966080 1 && nandwrite -p -m -s 2091008 $N /tmp/src"
case_ nand-erase-blocks nand "flash_erase $N 131072 2"
case_ nand-erase-to-end nand "flash_erase $N 1835008 0"
case_ nand-erase-off-grid nand "flash_erase $N 2048 1"
case_ nand-erase-past-end nand "flash_erase $N 1966080 3"
# Options as the real tools take them: letters clustered, a value joined to
# its letter or given as --name=VALUE, options after the operands, "--", -h;
# an unknown option stops the tool before it touches the flash.
case_ nand-dump-clustered nand "nanddump -qf/tmp/d -l4096 -s2048 -- $N"
case_ nand-dump-long-names nand "nanddump $N --quiet --file=/tmp/d --length=4096 --startaddress 2048"
case_ nand-write-clustered nand "flash_erase -q -- $N 0 1 && nandwrite -pms2048 $N /tmp/src"
case_ nand-write-long-names nand "flash_erase $N 0 1 --silent && nandwrite --pad --markbad --start=2048 -- $N /tmp/src"
case_ nand-help nand "nanddump -h $N && nandwrite -h $N && flash_erase -h $N 0 1"
case_ nand-write-unknown-option nand "nandwrite -x -p $N /tmp/src"

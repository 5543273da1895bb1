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
# the file is /tmp/d (what a read left, "none" when there is none). A case
# named with io_ adds where the output went and how it begins: the first line
# of standard output and of standard error ("-" for none; carriage returns
# dropped).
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

first_line() { if [ -s "$1" ]; then head -n 1 "$1" | tr -d '\r'; else echo -; fi; }

# case_ NAME nand|nor COMMAND...: COMMAND runs through the shell.
case_() {
  local name=$1 flash=$2 device status out
  shift 2
  if [ "$flash" = nand ]; then device=$NAND; reset_nand; else device=$NOR; reset_nor; fi
  rm -f /tmp/d
  sh -c "$*" >/tmp/stdout 2>/tmp/stderr
  status=$?
  if [ -f /tmp/d ]; then out=$(digest </tmp/d); else out=none; fi
  echo "$name exit=$status out=$out flash=$(head -c $SIZE "$device" | digest)"
}
io_() {
  printf '%s stdout=%s stderr=%s\n' "$(case_ "$@")" "$(first_line /tmp/stdout)" "$(first_line /tmp/stderr)"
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
# How each tool reports: help on standard output with 0; a usage error, a
# bad number, a device that cannot be opened and a refused request, each
# with the real tool's status, stream and first words; progress messages.
M=/dev/mtd99
io_ erase-help nand "flash_erase --help"
io_ erase-missing-operand nand "flash_erase $N 0"
io_ erase-extra-operand nand "flash_erase $N 0 1 2"
io_ erase-bad-start nand "flash_erase $N x 1"
io_ erase-bad-count nand "flash_erase $N 0 1k"
io_ erase-unknown-option nand "flash_erase -x $N 0 1"
io_ erase-no-device nand "flash_erase $M 0 1"
io_ erase-progress nand "flash_erase $N 131072 2"
io_ erase-past-end-says nand "flash_erase -q $N 1966080 3"
io_ erase-from-beyond-end nand "flash_erase -q $N 4194304 0"
io_ erase-hex-start nand "flash_erase -q $N 0x20000 1"
io_ debug-help nor "mtd_debug --help"
io_ debug-unknown-command nor "mtd_debug copy $R 0 1"
io_ debug-no-device nor "mtd_debug read $M 0 1 /tmp/d"
io_ debug-erase-says nor "mtd_debug erase $R 0 262144"
io_ debug-erase-off-grid-says nor "mtd_debug erase $R 100 1000"
io_ debug-read-says nor "mtd_debug read $R 0 10 /tmp/d"
io_ debug-read-past-end-says nor "mtd_debug read $R 2097052 200 /tmp/d"
io_ debug-write-short-file-says nor "mtd_debug erase $R 0 262144 2>/dev/null && mtd_debug write $R 0 20000 /tmp/src"
io_ debug-read-no-file nor "mtd_debug read $R 0 10 /nonexistent/d"
# mtd_debug reads the numbers it can and takes no others as an error.
io_ debug-loose-numbers nor "mtd_debug read $R 0x10 1k /tmp/d"
io_ dump-help nand "nanddump -h"
io_ dump-bad-number nand "nanddump -f /tmp/d -s x $N"
io_ dump-unknown-option nand "nanddump -x -f /tmp/d $N"
io_ dump-no-device nand "nanddump -f /tmp/d $M"
io_ dump-progress nand "nanddump -f /tmp/d -l 10 $N"
io_ dump-quiet nand "nanddump -q -f /tmp/d -l 10 $N"
io_ dump-off-grid-says nand "nanddump -q -f /tmp/d -s 100 $N"
io_ dump-hex-numbers nand "nanddump -q -f /tmp/d -s 0x800 -l 0x1000 $N"
io_ dump-from-beyond-end nand "nanddump -q -f /tmp/d -s 4194304 $N"
io_ write-help nand "nandwrite --help"
io_ write-bad-number nand "nandwrite -p -s 1k $N /tmp/src"
io_ write-no-device nand "nandwrite -p $M /tmp/src"
io_ write-no-file nand "flash_erase -q $N 0 1 && nandwrite -p $N /nonexistent"
io_ write-progress nand "flash_erase -q $N 0 1 && nandwrite -p $N /tmp/src"
io_ write-quiet nand "flash_erase -q $N 0 1 && nandwrite -q -p -s 0x800 $N /tmp/src"
io_ write-off-grid-says nand "nandwrite -q -p -s 100 $N /tmp/src"
io_ write-no-pad-says nand "flash_erase -q $N 0 1 && nandwrite -q $N /tmp/src"
io_ write-past-end-says nand "nandwrite -q -p -s 2091008 $N /tmp/src"

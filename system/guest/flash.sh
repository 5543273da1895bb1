# Loads the drivers of the guest's flash (sourced by init).
#
# NAND: nandsim with the ID bytes of a 256 MiB chip of 2 KiB pages, 64-byte
# spare areas and 128 KiB erase blocks, partitioned in erase blocks.
# NOR: QEMU's CFI flash (two 64 MiB banks, Intel command set) through the
# CFI and physmap drivers built for this kernel, partitioned by mtdparts.
QV_NAND_PARTS=${QV_NAND_PARTS:-64,16,1024,944}
QV_NAND_BADBLOCKS=${QV_NAND_BADBLOCKS:-40}
# Page 3202 (block 50) fails every write, page 3520 (block 55) every read.
QV_NAND_EXTRA=${QV_NAND_EXTRA:-weakpages=3202:0 gravepages=3520:0}
QV_NOR_PARTS=${QV_NOR_PARTS:-0.flash:64m(bank0)ro,2m(nor-test),2m(nor-table),-(nor-spare)}

flash_setup() {
  local m
  while read -r m; do
    set --
    case $m in
      cmdlinepart) set -- "mtdparts=$QV_NOR_PARTS" ;;
      nandsim)
        set -- first_id_byte=0x20 second_id_byte=0xda third_id_byte=0x00 fourth_id_byte=0x15 \
          "parts=$QV_NAND_PARTS" "badblocks=$QV_NAND_BADBLOCKS" ${QV_NAND_EXTRA:-} ;;
    esac
    insmod "/qv/modules/$m.ko" "$@" || { echo "QV error: insmod $m $* failed"; return 1; }
  done </qv/modules/order
}

# The bench table's pieces, shared by bench/run.sh and ./dev.sh bench
# --system (system/system.sh). Sourced; bash.
#
#   row WORK OURS REFERENCE GOAL   reads "ratio ours reference" lines (one per
#                                  round, as alternate prints them) and adds a
#                                  row to ROWS: the median ratio with the
#                                  smallest and largest, each side's median
#   print_table                    the rows of ROWS as one Markdown table
#   make_package OUT TOTAL ENTRY   a package of five entries like a real one
#                                  (TOTAL MiB, entry 3 ENTRY MiB) made by
#                                  $UDPACK; sets ENTRY3_OFFSET, ENTRY3_BYTES

note() { printf '%s\n' "$*" >&2; }

# Median, smallest and largest of the numbers on standard input.
summary() {
  sort -g | awk '{ v[NR] = $1 }
    END { if (NR == 0) { print "- - -"; exit }
          m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
          printf "%.3f %.3f %.3f\n", m, v[1], v[NR] }'
}

ROWS=()
row() {
  local lines ratio oursS refS median low high
  lines=$(cat)
  ratio=$(awk '{ print $1 }' <<<"$lines" | summary)
  oursS=$(awk '{ print $2 }' <<<"$lines" | summary | awk '{ print $1 }')
  refS=$(awk '{ print $3 }' <<<"$lines" | summary | awk '{ print $1 }')
  read -r median low high <<<"$ratio"
  ROWS+=("| $1 | $2 (${oursS} s) | $3 (${refS} s) | $median | $low | $high | $4 |")
  note "  $1: $median ($low .. $high)"
}

print_table() {
  printf '\n| work | ours | reference | ratio (median) | min | max | goal |\n'
  printf '|---|---|---|---|---|---|---|\n'
  printf '%s\n' "${ROWS[@]}"
}

# Files of random bytes, so no layer can take a shortcut over zeros.
random_file() { head -c "$(($2 << 20))" /dev/urandom >"$1"; }

# The bulk in entry 1 (the root file system) and entry 3 (the one
# extracted), headers of 128 bytes before the package and each entry.
make_package() {
  local out=$1 total=$2 entry=$3
  random_file entry3 "$entry"
  random_file entry1 "$((total - entry))"
  printf 'kernel' >entry0
  printf 'config' >entry2
  printf 'database' >entry4
  "$UDPACK" create -o "$out" entry0 entry1 entry2 entry3 entry4 >/dev/null
  # Where entry 3's bytes start: the package header, four entry headers and
  # the bytes of entries 0 to 2.
  ENTRY3_OFFSET=$((128 + 4 * 128 + 6 + ((total - entry) << 20) + 6))
  ENTRY3_BYTES=$((entry << 20))
}

#!/bin/sh
# Prints the Depends field of a Debian package holding the ELF programs
# FILE...: for every library they need, the package that ships it and the
# oldest version of that package that has every symbol version they use, as
# the packages' own symbols files say (the way dpkg-shlibdeps reads them).
#   deb_depends.sh READELF SYMBOLS_DIR FILE...
# SYMBOLS_DIR holds the symbols control files of the target's library
# packages (PACKAGE.symbols). A library no symbols file names, or a symbol
# version missing from it, is an error: a guessed dependency would let the
# package install where it cannot run.
set -eu
readelf=$1 symbols_dir=$2
shift 2
[ $# -gt 0 ] || { echo "deb_depends.sh: no programs given" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "LIBRARY NODE" for every symbol version the programs need, and
# "LIBRARY -" for every library they need at all.
for f in "$@"; do
  "$readelf" -d --wide "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1 -/p'
  "$readelf" -V --wide "$f" | awk '
    /^Version needs section/ { inneeds = 1; next }
    /^Version (symbols|definition) section/ { inneeds = 0 }
    inneeds && / File: / { for (i = 1; i <= NF; i++) if ($i == "File:") lib = $(i + 1) }
    inneeds && / Name: / { for (i = 1; i <= NF; i++) if ($i == "Name:") print lib, $(i + 1) }'
done | sort -u >"$work/needs"

# "LIBRARY PACKAGE NODE VERSION" for each version node of each symbols file
# (the entries whose symbol is the version node itself).
cat "$symbols_dir"/*.symbols 2>/dev/null | awk '
  /^[^ *|#]/ { lib = $1; pkg = $2; next }
  /^ / { split($1, s, "@"); if (s[1] == s[2]) print lib, pkg, s[1], $2 }' >"$work/nodes"
[ -s "$work/nodes" ] || { echo "deb_depends.sh: no symbols files in $symbols_dir" >&2; exit 1; }

status=0
while read -r lib node; do
  line=$(awk -v l="$lib" -v n="$node" '$1 == l && ($3 == n || n == "-") { print $2, $4; exit }' "$work/nodes")
  if [ -z "$line" ]; then
    if [ "$node" = - ]; then
      echo "deb_depends.sh: no symbols file in $symbols_dir names $lib" >&2
    else
      echo "deb_depends.sh: $lib version $node is in no symbols file of $symbols_dir" >&2
    fi
    status=1
    continue
  fi
  set -- $line
  if [ "$node" = - ]; then echo "$1 0"; else echo "$1 $2"; fi
done <"$work/needs" >"$work/wanted"
[ $status -eq 0 ] || exit 1

# The highest version wanted of each package.
depends=""
for pkg in $(cut -d' ' -f1 "$work/wanted" | sort -u); do
  best=0
  for v in $(awk -v p="$pkg" '$1 == p { print $2 }' "$work/wanted"); do
    if dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
  done
  entry=$pkg
  [ "$best" = 0 ] || entry="$pkg (>= $best)"
  depends="${depends:+$depends, }$entry"
done
echo "$depends"

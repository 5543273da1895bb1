#!/bin/sh
# The manual pages are made from the programs' --help by help2man, which
# takes an option's text to begin after two spaces: an option line with one
# space before its text runs the two together on the page. Checks every
# option line of each program's help and of its commands' (as the pages
# gather them).
#   help_layout_test.sh HELP_ALL PROGRAM...
help_all=$1
shift
status=0
for program in "$@"; do
  bad=$("$help_all" "$program" --help |
    grep -E '^ +(-[A-Za-z], )?--?[A-Za-z][A-Za-z0-9-]*( [A-Z][A-Za-z0-9_=,.|]*)? [a-z(]') || true
  if [ -n "$bad" ]; then
    echo "FAIL: $(basename "$program"): an option's text follows it after one space:"
    printf '%s\n' "$bad"
    status=1
  fi
done
[ $status -eq 0 ] && echo "every option line leaves two spaces before its text"
exit $status

#!/bin/sh
# Renders each manual page with man -l: no warnings, and every section a
# page of this project carries.
#   man_pages_test.sh PAGE...
status=0
for page in "$@"; do
  warnings=$(man --warnings -l "$page" 2>&1 >/dev/null) || { echo "FAIL: man -l $page failed: $warnings"; status=1; continue; }
  [ -z "$warnings" ] || { echo "FAIL: $page: $warnings"; status=1; }
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" FILES EXAMPLES; do
    printf '%s\n' "$text" | grep -qx "$section" || { echo "FAIL: $page has no $section section"; status=1; }
  done
done
[ $status -eq 0 ] && echo "$# pages render"
exit $status

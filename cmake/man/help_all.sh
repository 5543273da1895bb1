#!/bin/sh
# The help text a generated manual page is made from: PROGRAM's own --help,
# then that of each of its commands (those of its "commands:" section, or the
# verbs of its usage lines) whose help is not the program's own, so the page
# names every option the program accepts. The usage lines of all of them
# lead, written the way help2man reads a synopsis ("Usage:", "  or:").
#   help_all.sh PROGRAM --help      (a per-program wrapper passes PROGRAM)
set -e
program=$1
shift
[ "${1:-}" = --help ] || { echo "help_all.sh: only --help is answered" >&2; exit 2; }
name=$(basename "$program")

top=$("$program" --help)
# Usage lines: the first and those after it up to the first empty line; a
# line indented further than the program name continues the one before.
usage_lines() {
  sed -n '1,/^$/p' | sed '/^$/d; s/^usage: //' | awk -v n="$name" '
    $1 == n { if (line != "") print line; line = $0; sub(/^ +/, "", line); next }
    { sub(/^ +/, " "); line = line $0 }
    END { if (line != "") print line }'
}
commands=$( {
  printf '%s\n' "$top" | sed -n '/^commands:$/,/^$/{s/^  \([a-z][a-z-]*\) .*/\1/p;}'
  printf '%s\n' "$top" | usage_lines | awk '$2 ~ /^[a-z]/ { print $2 }'
} | awk '!seen[$0]++')
extra=""
for command in $commands; do
  [ "$("$program" "$command" --help 2>/dev/null)" = "$top" ] || extra="$extra $command"
done

# Synopsis: the program's usage lines, then those of each command they lack.
top_usage=$(printf '%s\n' "$top" | usage_lines)
{
  printf '%s\n' "$top_usage"
  for command in $extra; do
    printf '%s\n' "$top_usage" | grep -q "^$name $command " ||
      "$program" "$command" --help | usage_lines
  done
} | sed '1s/^/Usage: /; 2,$s/^/  or:  /'
echo
# The program's description and options, then each command's.
printf '%s\n' "$top" | sed '1,/^$/d'
for command in $extra; do
  echo
  echo "The $command command:"
  echo
  "$program" "$command" --help | sed '1,/^$/d'
done

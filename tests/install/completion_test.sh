#!/bin/bash
# Completes command lines of udpack and devsim with tools/completion.bash and
# compares the candidates: the completion reads the programs' --help, so a
# renamed option or command shows up here. The prefixes are chosen so that a
# new command or option does not change the answer.
#   completion_test.sh COMPLETION UDPACK DEVSIM
set -u
completion=$1
bindir=$(mktemp -d)
trap 'rm -rf "$bindir"' EXIT
ln -s "$2" "$bindir/udpack"
ln -s "$3" "$bindir/devsim"
PATH=$bindir:$PATH
. "$completion"
cd "$bindir"
mkdir -p some-dir && : >some-file
# A package of three entries, for the entry numbers of extract.
echo x >entry && udpack create -o ud-pkg entry entry entry 2>/dev/null

failures=0
# expect "LINE|" CANDIDATE...: the words of LINE, the last one being completed.
expect() {
  local line=$1
  shift
  read -r -a COMP_WORDS <<<"${line%|}"
  [[ $line == *" |" ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _qv_complete
  local got want
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ')
  want=$(printf '%s\n' "$@" | sort | tr '\n' ' ')
  [ $# -gt 0 ] || want=" "
  [ ${#COMPREPLY[@]} -gt 0 ] || got=" "
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line': got [$got], want [$want]"
    failures=$((failures + 1))
  fi
}

expect "udpack c|" create
expect "udpack --verbose e|" extract
expect "udpack --q|" --quiet
expect "udpack create --up|" --upgrade-id --upgrade-name
expect "udpack create -o some-|" some-dir some-file
expect "udpack create --version |"
expect "udpack info --j|" --json
expect "udpack verify some-f|" some-file
expect "devsim ru|" run
expect "devsim reh|" rehearse
expect "devsim --v|" --version
expect "devsim run --bu|" --busybox
expect "devsim run --image some-|" some-dir
expect "devsim run --report some-f|" some-file
expect "devsim run --put /tmp/ramdisk/ud=some-f|" some-file
expect "devsim run --timeout |"
expect "devsim run --daemons -- udpac|" udpack
expect "devsim rehearse --ke|" --keep
expect "devsim rehearse --keep some-|" some-dir
expect "devsim run -- udpack some-f|" some-file
expect "devsim run -- _qv|"
expect "udpack sign --c|" --cert --chain
expect "udpack sign --key some-f|" some-file
expect "udpack verify --trust some-f|" some-file
expect "udpack verify --manifest some-f|" some-file
expect "udpack verify --m|" --manifest
expect "devsim rehearse --from 1.|" 1.9 1.8.8.9
expect "devsim rehearse --from some-|" some-dir
expect "udpack extract ud-pkg |" 0 1 2
expect "udpack extract --quiet ud-pkg 1|" 1
expect "udpack extract ud-pkg --all some-|" some-dir
expect "udpack extract ud-pkg 0 some-f|" some-file
expect "udpack d|" diff
expect "udpack a|" attach
expect "udpack attach --|" --block --trust --quiet --verbose
expect "udpack attach --block some-f|" some-file
expect "udpack sign --e|" --export-content
expect "udpack sign --export-content some-f|" some-file
expect "udpack sign --p|" --passin
expect "udpack sign --passin |"

[ $failures -eq 0 ] && echo "all completions as expected"
exit $((failures > 0))

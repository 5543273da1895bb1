# bash completion for udpack and devsim (installed once under each name).
# The commands and options are read from the programs' own --help when a
# word is completed, so they always match the installed program.

# Prints the options of the help text of "$@" --help, one per line, each as
# "OPTION ARG" with ARG the option's value placeholder ("-" if it takes none):
# every line of the form "  -o, --output OUT   text" or "  --busybox   text"
# (a placeholder begins with a capital: OUT, TRUST.pem), and each option of
# the usage lines, in brackets or not ("[--json]", "--cert CERT.pem", "[--from
# 1.9|1.8.8.9|IMAGE_DIR]": alternatives split by "|").
_qv_help_options() {
  local help
  help=$("$@" --help 2>/dev/null)
  {
    printf '%s\n' "$help" | sed -n '1,/^$/p' |
      grep -oE '(^|[[ |])--?[A-Za-z0-9][A-Za-z0-9-]*( [A-Z0-9][A-Za-z0-9_=,.|]*)?' |
      sed 's/^[[ |]//; /^-[^ ]*$/s/$/ -/'
    printf '%s\n' "$help" | sed -n '
      /^  -/!d
      s/^  \(-[A-Za-z0-9]\), \(--[A-Za-z0-9-]*\)\( [A-Z][A-Za-z0-9_=,.]*\)\{0,1\}\( .*\)\{0,1\}$/\1\3\n\2\3/
      s/^  \(--[A-Za-z0-9-]*\)\( [A-Z][A-Za-z0-9_=,.]*\)\{0,1\}\( .*\)\{0,1\}$/\1\2/
      /^-/!d
      s/^\([^ ]*\)$/\1 -/
      p'
  } | awk '!seen[$1]++'
}

# Prints the commands of "$@": those of its help's "commands:" section, or
# else the verbs of its usage lines ("usage: devsim run ...", "       devsim
# report FILE").
_qv_help_commands() {
  local help name
  help=$("$@" --help 2>/dev/null)
  name=$(basename "$1")
  {
    printf '%s\n' "$help" | sed -n '/^commands:$/,/^$/s/^  \([a-z][a-z-]*\).*/\1/p'
    printf '%s\n' "$help" | sed -n '1,/^$/p' | sed 's/^usage: //' |
      awk -v n="$name" '$1 == n && $2 ~ /^[a-z]/ { print $2 }'
  } | awk '!seen[$0]++'
}

# Prints the options "$@" takes before a command: those of its help when
# the help lists its commands (the options then are the program's own), else
# the options of its usage lines without a verb ("devsim --help | --version").
_qv_help_leading_options() {
  local help name
  help=$("$@" --help 2>/dev/null)
  name=$(basename "$1")
  if printf '%s\n' "$help" | grep -qx 'commands:'; then
    _qv_help_options "$@" | cut -d' ' -f1
  else
    printf '%s\n' "$help" | sed -n '1,/^$/p' | sed 's/^usage: //' |
      awk -v n="$name" '$1 == n && $2 ~ /^-/' | grep -oE -- '--?[A-Za-z0-9][A-Za-z0-9-]*'
  fi
}

# Sets COMPREPLY for the word $1 after option $2 of the help of "${@:3}":
# true when $2 is an option that takes a value (directories for DIR, files
# for a file's placeholder, the words of a list of alternatives, nothing for
# numbers and texts).
_qv_complete_value() {
  local cur=$1 prev=$2 arg word words=() dirs=0 files=0
  shift 2
  arg=$(_qv_help_options "$@" | awk -v o="$prev" '$1 == o { print $2; exit }')
  [ -n "$arg" ] && [ "$arg" != - ] || return 1
  IFS='|' read -r -a words <<<"$arg"
  local literal=()
  for word in "${words[@]}"; do
    case $word in
      *DIR) dirs=1 ;;
      FILE | OUT | PATH | PKG | KEY | BLOCK | *=HOST | *.pem | SHA256SUMS) files=1 ;;
      [A-Z]*) ;;
      *) literal+=("$word") ;;
    esac
  done
  COMPREPLY=()
  [ ${#literal[@]} -eq 0 ] || mapfile -t COMPREPLY < <(compgen -W "${literal[*]}" -- "$cur")
  [ $dirs -eq 0 ] || mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -d -- "$cur")
  [ $files -eq 0 ] || mapfile -t -O ${#COMPREPLY[@]} COMPREPLY < <(compgen -f -- "${cur#*=}")
  return 0
}

# Prints the programs whose names begin with $1, as a command line would run
# them: no shell function (this file's own included), alias or keyword, and
# a builtin only where a program of that name exists too.
_qv_programs() {
  local name
  local -A skip=()
  while read -r name; do skip[$name]=1; done < <(compgen -A function -A alias -A keyword -A builtin -- "$1")
  compgen -c -- "$1" | sort -u | while read -r name; do
    if [ -z "${skip[$name]:-}" ] || type -P -- "$name" >/dev/null; then printf '%s\n' "$name"; fi
  done
}

# Prints the entry numbers of package $2 as "$1 info" lists them.
_qv_entry_numbers() {
  local count
  count=$("$1" info --quiet -- "$2" 2>/dev/null | sed -n 's/^entries: \([0-9]*\)$/\1/p')
  [ -n "$count" ] && [ "$count" -gt 0 ] && seq 0 $((count - 1))
}

# Completes "PROGRAM [OPTION...] COMMAND [ARG...]": the program's options and
# commands, then the command's options, their values, and files.
_qv_complete() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]} command="" at=0 i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]} at=$i; break ;; esac
  done
  COMPREPLY=()
  if [ -z "$command" ]; then
    if [[ $cur == -* ]]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_qv_help_leading_options "$program")" -- "$cur")
    else
      mapfile -t COMPREPLY < <(compgen -W "$(_qv_help_commands "$program")" -- "$cur")
    fi
    return 0
  fi
  # After "--" (devsim run): the program to run, then its arguments.
  for ((i = 2; i < COMP_CWORD; i++)); do
    if [ "${COMP_WORDS[i]}" = -- ]; then
      if [ "$i" -eq $((COMP_CWORD - 1)) ]; then
        mapfile -t COMPREPLY < <(_qv_programs "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      return 0
    fi
  done
  _qv_complete_value "$cur" "$prev" "$program" "$command" && return 0
  # "udpack extract PKG INDEX": the package's entry numbers.
  if [ "$command" = extract ] && [[ $cur != -* ]]; then
    local words=() all=0
    for ((i = at + 1; i < COMP_CWORD; i++)); do
      case ${COMP_WORDS[i]} in --all) all=1 ;; -*) ;; *) words+=("${COMP_WORDS[i]}") ;; esac
    done
    if [ $all -eq 0 ] && [ ${#words[@]} -eq 1 ]; then
      mapfile -t COMPREPLY < <(compgen -W "$(_qv_entry_numbers "$program" "${words[0]}")" -- "$cur")
      return 0
    fi
  fi
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_qv_help_options "$program" "$command" | cut -d' ' -f1)" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _qv_complete udpack devsim

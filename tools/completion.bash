# bash completion for udpack and devsim (installed once under each name).
# The commands and options are read from the programs' own --help when a
# word is completed, so they always match the installed program.

# Prints the options of the help text of "$@" --help, one per line, each as
# "OPTION ARG" with ARG the option's value placeholder ("-" if it takes none):
# every line of the form "  -o, --output OUT   text" or "  --busybox   text"
# (a placeholder is written in capitals), and each "[--json]" of the usage line.
_qv_help_options() {
  local help
  help=$("$@" --help 2>/dev/null)
  {
    printf '%s\n' "$help" | sed -n '1s/^usage: //p' | grep -oE '\[-{1,2}[A-Za-z0-9-]+( [A-Z][A-Z0-9_=,.]*)?\]' |
      sed 's/^\[\([^ ]*\)\]$/\1 -/; s/^\[\(.*\)\]$/\1/'
    printf '%s\n' "$help" | sed -n '
      s/^  \(-[A-Za-z0-9]\), \(--[A-Za-z0-9-]*\)\( [A-Z][A-Z0-9_=,.]*\)\{0,1\}\( .*\)\{0,1\}$/\1\3\n\2\3/
      s/^  \(--[A-Za-z0-9-]*\)\( [A-Z][A-Z0-9_=,.]*\)\{0,1\}\( .*\)\{0,1\}$/\1\2/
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
# otherwise, nothing for numbers and texts).
_qv_complete_value() {
  local cur=$1 prev=$2 arg
  shift 2
  arg=$(_qv_help_options "$@" | awk -v o="$prev" '$1 == o { print $2; exit }')
  case $arg in
    "" | -) return 1 ;;
    *DIR) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
    FILE | OUT | PATH | PKG | *=HOST) mapfile -t COMPREPLY < <(compgen -f -- "${cur#*=}") ;;
    *) COMPREPLY=() ;;
  esac
  return 0
}

# Completes "PROGRAM [OPTION...] COMMAND [ARG...]": the program's options and
# commands, then the command's options, their values, and files.
_qv_complete() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
  local program=${COMP_WORDS[0]} command="" i
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac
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
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      fi
      return 0
    fi
  done
  _qv_complete_value "$cur" "$prev" "$program" "$command" && return 0
  if [[ $cur == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_qv_help_options "$program" "$command" | cut -d' ' -f1)" -- "$cur")
  else
    mapfile -t COMPREPLY < <(compgen -f -- "$cur")
  fi
}

complete -F _qv_complete udpack devsim

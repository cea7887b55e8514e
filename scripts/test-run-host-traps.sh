#!/usr/bin/env bash
# While scripts/run-host-manager (its `cleanup`) and scripts/run-host (its `finish`) stop a run, a
# Ctrl-C runs the trap the stopping arms. Bash 5.2's subshell for a command substitution parses the
# substitution's text after the fork with the script's traps still in place, and an interrupt that
# comes during that parse runs the trap inside it, where the trap's own text fails to parse
# ("interrupt trap: line 2: unexpected EOF while looking for matching `)'"): the subshell ends with
# 2 and no answer, and the script either ends with 2 or stops nothing. So nothing the stopping runs
# once it has armed its trap (it and the functions it calls) expands a command substitution: this
# reads them as bash parses them (comments and quoted text aside) and names each one that would.
# With arguments (a script, its stopping function, the functions that calls) it reads that script
# alone.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

# check <script> <stopping function> <functions it calls>...
check() {
  local script=$1 stopping=$2 definitions= f text parsed line armed= current= stripped failed=0
  shift 2
  for f in "$stopping" "$@"; do
    text=$(awk -v f="$f" '$0 ~ "^" f "\\(\\) \\{" { on = 1 } on { print } on && /^}/ { exit }' "$script")
    if [[ -z "$text" ]]; then echo "FAIL: $script defines no function $f"; return 1; fi
    definitions+=$text$'\n'
  done
  # Each function as bash itself prints it, one command a line.
  parsed=$(bash -c "$definitions"$'\n''declare -f "$@"' bash "$stopping" "$@")
  while IFS= read -r line; do
    [[ "$line" =~ ^([a-z_]+)\ \(\)\ *$ ]] && current=${BASH_REMATCH[1]}
    [[ "$current" == "$stopping" && "$line" == *"trap '"?*"' INT"* ]] && armed=1
    # A function the stopping calls runs with the trap armed.
    [[ -n "$armed" || "$current" != "$stopping" ]] || continue
    # Arithmetic `$((` is no command substitution.
    stripped=${line//\$((/}
    if [[ "$stripped" == *'$('* || "$stripped" == *'`'* ]]; then
      echo "FAIL: $script: $current expands a command substitution while an interrupt trap is armed:" \
        "${line#"${line%%[! ]*}"}"
      failed=1
    fi
  done <<<"$parsed"
  if [[ -z "$armed" ]]; then echo "FAIL: $stopping arms no interrupt trap in $script (the check read nothing)"; return 1; fi
  return "$failed"
}

if (($#)); then
  check "$@"
  exit
fi
rc=0
check "$here/run-host-manager" cleanup running tree await alive say || rc=1
check "$here/run-host" finish end_now in_subshell say program field || rc=1
exit "$rc"

#!/usr/bin/env bash
# While scripts/run-host-manager and scripts/run-host run, a Ctrl-C runs the interrupt trap they
# have set (the stopping's, `cleanup` and `finish`, and the main part's and the root start-up's
# before it). Bash 5.2's subshell for a command substitution parses the substitution's text after
# the fork with the script's traps still in place, and an interrupt that comes during that parse
# runs the trap inside it, where the trap's own text fails to parse ("interrupt trap: line 2:
# unexpected EOF while looking for matching `)'"), or leaves the subshell stuck with the interrupt
# blocked: the subshell ends with 2 and no answer, or never, and the script ends with 2, stops
# nothing or hangs. So nothing either script runs once it has set an interrupt trap (the main part
# from its first trap on, the functions it calls, and the stopping once it has armed its own)
# expands a command substitution: this reads them as bash parses them (comments, quoted text and
# quoted here-documents aside) and names each one that would (a word naming a function is taken for
# a call of it). With arguments (a script, its
# stopping function, the functions that calls) it reads that script's stopping alone.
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

# check_script <script>: the main part from the first interrupt trap it sets on (a trap set in a
# block that ends the script, with exit or an exec of a program, is gone after it), and each
# function it calls meanwhile. A trap of '' (ignored) or - (the default) runs nothing.
read -r -d '' scan <<'EOF' || true
import re, shlex, sys

script = sys.argv[1]
lines = sys.stdin.read().split('\n')

# Which lines open a command substitution, read as bash reads them: outside single quotes and
# quoted here-documents, not escaped, not arithmetic.
opens = [False] * len(lines)
saved = []  # the quoting and parentheses outside each open $( or $((
state, depth = 'plain', 0
heredocs, body = [], None
for n, line in enumerate(lines):
    if body is not None:
        if line.strip() == body[0]:
            body = heredocs.pop(0) if heredocs else None
        elif body[1] and re.search(r'(^|[^\\])(\$\((?!\()|`)', line):
            opens[n] = True
        continue
    i = 0
    while i < len(line):
        c = line[i]
        if state == 'single':
            state = 'plain' if c == "'" else state
            i += 1
            continue
        if c == '\\':
            i += 2
            continue
        if line.startswith('$(', i):
            arithmetic = line.startswith('$((', i)
            opens[n] = opens[n] or not arithmetic
            saved.append((state, depth))
            state, depth = 'plain', 1 if arithmetic else 0
            i += 3 if arithmetic else 2
            continue
        if c == '`':
            opens[n] = True
        elif state == 'double':
            state = 'plain' if c == '"' else state
        elif c == "'":
            state = 'single'
        elif c == '"':
            state = 'double'
        elif c == '(':
            depth += 1
        elif c == ')':
            if depth == 0 and saved:
                state, depth = saved.pop()
            else:
                depth = max(depth - 1, 0)
        elif line.startswith('<<<', i):
            i += 3
            continue
        elif line.startswith('<<', i):
            m = re.match(r"<<-?\s*(?:'([^']*)'|\"([^\"]*)\"|(\w+))", line[i:])
            if m:
                heredocs.append((m.group(1) or m.group(2) or m.group(3), m.group(3) is not None))
                i += len(m.group(0))
                continue
        i += 1
    if heredocs:
        body = heredocs.pop(0)

def indent(line):
    return len(line) - len(line.lstrip(' '))

def command(line):
    return line.strip().rstrip(';').strip()

# The functions the script defines, and the lines of their bodies.
functions, inside = {}, set()
for n, line in enumerate(lines):
    m = re.match(r'^(\s*)(?:function )?([A-Za-z_]\w*) \(\)\s*$', line)
    if not m or n == 0:
        continue
    end = n + 1
    while end < len(lines) and not re.match('^' + m.group(1) + r'\};?\s*$', lines[end]):
        end += 1
    functions[m.group(2)] = range(n + 1, end + 1)
    inside.update(range(n, end + 1))

failed = []
def called(line, seen):
    words = set(re.findall(r'(?<![\w$${-])[A-Za-z_]\w*', re.sub(r'\$\{?\w+', '', line)))
    for name in sorted(words & functions.keys() - seen):
        seen.add(name)
        for k in functions[name]:
            if opens[k]:
                failed.append(f'{name} (called while a trap is set) runs: {command(lines[k])}')
            called(lines[k], seen)

signals = ('INT', 'TERM', 'HUP')
armed = dict.fromkeys(signals, False)
blocks = []  # [indent, what was armed before the block set a trap, its last command]
seen = set()
ever = False
for n, line in enumerate(lines):
    if n in inside or n == 0 or not line.strip() or line.strip() == '{':
        continue
    at = indent(line)
    while blocks and at < blocks[-1][0]:
        start, before, last = blocks.pop()
        # A block that ends the script (exit, or exec of a program) leaves no trap behind it.
        if last and (re.match(r'exit\b', last) or (re.match(r'exec\s', last) and not re.match(r'exec\s+(\{\w+\}|\d*)[<>]', last))):
            armed = before
    for block in blocks:
        if block[0] == at:
            block[2] = command(line)
    text = command(line)
    if text.startswith('trap '):
        try:
            words = shlex.split(text)[1:]
        except ValueError:
            words = []
        if words and words[0] != '-p':
            action, names = (None, words[1:]) if words[0] == '-' else (words[0], words[1:])
            names = [s[3:] if s.startswith('SIG') else s for s in names]
            if any(s in signals for s in names):
                if not blocks or blocks[-1][0] != at:
                    blocks.append([at, dict(armed), text])
                for s in names:
                    if s in signals:
                        armed[s] = bool(action)
                        ever = ever or bool(action)
        continue
    if not any(armed.values()):
        continue
    if opens[n]:
        failed.append(f'runs: {text}')
    called(line, seen)

if not ever:
    failed.append('none: the script sets no interrupt trap (the check read nothing)')
for f in failed:
    print(f'FAIL: {script}: a command substitution while an interrupt trap is set: {f}')
sys.exit(1 if failed else 0)
EOF
check_script() {
  local script=$1 parsed
  parsed=$(bash -c "main() { $(<"$script")"$'\n''}; declare -f main')
  python3 -c "$scan" "$script" <<<"$parsed"
}

if (($#)); then
  check "$@"
  exit
fi
# The check itself, on small scripts: how many command substitutions it names in each.
fixture=$(mktemp)
trap 'rm -f "$fixture"' EXIT
rc=0
while IFS='|' read -r want text; do
  printf '%b\n' "$text" >"$fixture"
  got=$(check_script "$fixture" | grep -c '^FAIL' || true)
  if [[ "$got" != "$want" ]]; then
    echo "FAIL: the check named $got command substitutions, not $want, in:"
    cat "$fixture"
    rc=1
  fi
done <<'EOF'
1|x=$(id -u)\ntrap 'exit 130' INT\ny=$(id -u)
1|trap 'exit 130' INT\nf() { echo $(date); }\nf
0|f() { echo $(date); }\ntrap 'exit 130' INT\necho done
1|trap 'exit 130' INT\ncat >x <<EOF\n$(date)\nEOF
0|trap 'exit 130' INT\ncat >x <<'EOF'\n$(date)\nEOF\ncat >y <<EOF\n\\$(date)\nEOF
0|trap 'exit 130' INT\necho $((1 + (2))) '$(a)' "it's \\$(b)" <<<"$x"\nawk '{ print $(i + 1) }' x
1|trap 'exit 130' INT\necho "$(echo "$(date)")" | read -r x
0|if true; then\n  trap 'x=1' INT\n  exit 0\nfi\ny=$(id -u)
1|if true; then\n  trap 'x=1' INT\n  true\nfi\ny=$(id -u)
0|trap 'exit 130' INT\ntrap - INT\ny=$(id -u)
1|trap 'exit 130' TERM\ntrap '' INT\ny=`id -u`
1|echo none
EOF
check "$here/run-host-manager" cleanup running tree await alive say || rc=1
check "$here/run-host" finish end_now in_subshell say program field || rc=1
check_script "$here/run-host-manager" || rc=1
check_script "$here/run-host" || rc=1
exit "$rc"

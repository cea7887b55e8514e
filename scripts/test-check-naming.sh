#!/usr/bin/env bash
# Drives scripts/check-naming over a small tree of its own: names in the rule's styles, the
# design's names and known names pass; a new name in another style, a known name gone from the
# code and a file clang-tidy cannot read each fail and are named.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-naming"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t=$work/t

tree() {  # a fresh tree whose every name passes
  rm -rf "$t"
  mkdir -p "$t/src/x" "$t/scripts/naming" "$t/build"
  printf 'processPeer\nhostNonceBase64\n' > "$t/scripts/naming/design-names.txt"
  printf '# known\nmethod oldName\n' > "$t/scripts/naming/known.txt"
  cat > "$t/src/x/a.h" <<'H'
#pragma once
namespace kiv::x {
struct Offer {
  int HostNonceBase64 = 0;  // a wire name, first letter raised
  int retry_count = 0;
};
class Peer {
 public:
  bool is_null() const { return value_ == 0; }  // an accessor
  void processPeer() {}                          // the design's name
  void oldName() {}                              // known from before the check
  using value_type = int;
 private:
  int value_ = 0;
};
enum class Kind { kFirst, kSecond };
constexpr int kLimit = 4;
}  // namespace kiv::x
H
  printf '#include "x/a.h"\nnamespace kiv::x {\nint Count(int n) { int total = n; return total; }\n}\n' > "$t/src/x/a.cc"
  printf 'namespace kiv::x {\nvoid badTestName() {}\n}\n' > "$t/src/x/a_test.cc"
  compile_db
}

compile_db() {  # compile_commands.json over every .cc of the tree
  python3 - "$t" <<'PY'
import json, os, sys
t = sys.argv[1]
files = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(t, "src")) for f in fs if f.endswith(".cc")]
json.dump([{"directory": t, "file": f, "command": f"clang++ -std=c++20 -I{t}/src -c {f}"} for f in sorted(files)],
          open(os.path.join(t, "build", "compile_commands.json"), "w"))
PY
}

expect() {  # expect <status> <text the output must hold, or "">
  local want=$1 text=$2 got=0
  out=$("$check" "$t/build" --root "$t" --jobs 2 2>&1) || got=$?
  if [[ $got != "$want" ]]; then echo "FAIL: status $got, wanted $want: $out"; exit 1; fi
  if [[ -n $text && $out != *"$text"* ]]; then echo "FAIL: output lacks '$text': $out"; exit 1; fi
}

tree; expect 0 "1 sources read, 1 known names, nothing new"
# A new lowerCamel function, a lowerCamel member and a snake_case class are each named.
tree; printf 'namespace kiv::x {\nvoid connectionAdmission() {}\nstruct Book { int streamBook = 0; };\nclass shared_slot {};\n}\n' >> "$t/src/x/a.cc"
expect 1 "src/x/a.cc:6: function 'connectionAdmission' breaks the naming rule"
expect 1 "public member 'streamBook'"
expect 1 "class 'shared_slot'"
# A class member without its trailing underscore, an enumerator without k.
tree; sed -i 's/int value_ = 0;/int value = 0;/; s/value_ == 0/value == 0/; s/kSecond/Second/' "$t/src/x/a.h"
expect 1 "src/x/a.h:14: private member 'value'"
expect 1 "enum constant 'Second'"
# A class member the design names keeps the design's spelling, with the member's underscore; a
# member named in neither style still fails.
tree; printf 'shuttingDown\n' >> "$t/scripts/naming/design-names.txt"
sed -i 's/int value_ = 0;/int value_ = 0;\n  bool shuttingDown_ = false;/' "$t/src/x/a.h"
expect 0 "nothing new"
sed -i 's/shuttingDown_/closingDown_/' "$t/src/x/a.h"
expect 1 "private member 'closingDown_'"
# A known name renamed away must leave the list.
tree; sed -i 's/oldName/OldName/' "$t/src/x/a.h"
expect 1 "'method oldName' is no longer in the code"
# A file clang-tidy cannot parse fails the check instead of passing unread.
tree; printf 'int broken( {\n' >> "$t/src/x/a.cc"
expect 1 "could not read"
# A source the compile database lists but clang-tidy cannot open (gone since the configure) fails
# too: it was never read.
tree; printf 'namespace kiv::x {\nvoid Gone() {}\n}\n' > "$t/src/x/gone.cc"; compile_db; rm "$t/src/x/gone.cc"
expect 1 "src/x/gone.cc: error: no input files"
# --under reads only the folders named: a new name elsewhere is not its business, and a known name
# gone from elsewhere is not reported stale.
tree; mkdir -p "$t/src/y"; printf 'namespace kiv::y {\nvoid badName() {}\n}\n' > "$t/src/y/b.cc"; compile_db
sed -i 's/oldName/OldName/' "$t/src/x/a.h"
out=$("$check" "$t/build" --root "$t" --jobs 2 --under src/y 2>&1) && { echo "FAIL: --under src/y passed: $out"; exit 1; }
[[ $out == *"function 'badName'"* && $out != *oldName* ]] || { echo "FAIL: --under src/y: $out"; exit 1; }
out=$("$check" "$t/build" --root "$t" --jobs 2 --under src/x 2>&1) || { echo "FAIL: --under src/x failed: $out"; exit 1; }
# --update-known writes what it found, and the tree then passes.
tree; printf 'namespace kiv::x {\nvoid connectionAdmission() {}\n}\n' >> "$t/src/x/a.cc"
"$check" "$t/build" --root "$t" --jobs 2 --update-known >/dev/null
grep -qx "function connectionAdmission" "$t/scripts/naming/known.txt" || { echo "FAIL: known list lacks the name"; exit 1; }
expect 0 "nothing new"
echo "check-naming: all cases passed"

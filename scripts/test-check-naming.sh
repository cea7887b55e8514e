#!/usr/bin/env bash
# Drives scripts/check-naming over a small tree of its own: names in the rule's styles, the
# design's names and known names pass; a new name in another style, a known name gone from the
# code and a file clang-tidy cannot read each fail and are named. A source whose key is in a key
# list is not read again, and any change to what clang-tidy would read makes it read again.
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

expect() {  # expect <status> <text the output must hold, or ""> [check-naming's options]
  local want=$1 text=$2 got=0
  shift 2
  out=$("$check" "$t/build" --root "$t" --jobs 2 "$@" 2>&1) || got=$?
  if [[ $got != "$want" ]]; then echo "FAIL: status $got, wanted $want: $out"; exit 1; fi
  if [[ -n $text && $out != *"$text"* ]]; then echo "FAIL: output lacks '$text': $out"; exit 1; fi
}

tree; expect 0 "1 sources read (1 by clang-tidy, 0 unchanged since a run that read them), 1 known names, nothing new"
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

# The key lists. A run that passes with --record writes scripts/naming/clean-keys; with this tree's
# own list gone, the next run reads nothing again, and still judges the names the list holds.
fresh() { rm -f "$t/build/check-naming-keys"; }
tree; expect 0 "(1 by clang-tidy, 0 unchanged" --record
grep -q $' src/x/a.h\t11:method:oldName$' "$t/scripts/naming/clean-keys" || { echo "FAIL: clean-keys: $(cat "$t/scripts/naming/clean-keys")"; exit 1; }
fresh; expect 0 "(0 by clang-tidy, 1 unchanged"
# The known list is not part of the key: a known name dropped from it fails a source read from
# the list, at its place.
fresh; sed -i '/oldName/d' "$t/scripts/naming/known.txt"; expect 1 "src/x/a.h:11: method 'oldName' breaks"
# Nor a stale known name passes: a name renamed away is stale whether its source was read or not.
# The design's names are part of it: a name the design no longer holds fails.
tree; expect 0 "" --record; fresh; sed -i '/processPeer/d' "$t/scripts/naming/design-names.txt"
expect 1 "src/x/a.h:10: method 'processPeer' breaks"
# A new name in a header fails the source that includes it, though the source itself is unchanged.
tree; expect 0 "" --record; fresh; sed -i 's/int retry_count = 0;/int retryCount = 0;/' "$t/src/x/a.h"
expect 1 "src/x/a.h:5: public member 'retryCount' breaks"
# A failing run writes no key list; the one before stays.
cp "$t/scripts/naming/clean-keys" "$work/keys"; expect 1 "retryCount" --record
cmp -s "$t/scripts/naming/clean-keys" "$work/keys" || { echo "FAIL: a failing run wrote clean-keys"; exit 1; }
# A comment is part of the key: a suppression taken away makes clang-tidy read the source again.
tree; printf 'namespace kiv::x {\nvoid quietName() {}  // NOLINT\n}\n' >> "$t/src/x/a.cc"
expect 0 "" --record; fresh; sed -i 's|  // NOLINT||' "$t/src/x/a.cc"; expect 1 "function 'quietName'"
# So is the path of each header: the same text moved from a test helper into a product header
# (whose names the check reads) is read again.
tree; printf 'namespace kiv::x {\ninline void helperName() {}\n}\n' > "$t/src/x/b_testing.h"
sed -i '1a #include "x/b_testing.h"' "$t/src/x/a.cc"
expect 0 "" --record; fresh; mv "$t/src/x/b_testing.h" "$t/src/x/b.h"; sed -i 's|x/b_testing.h|x/b.h|' "$t/src/x/a.cc"
expect 1 "src/x/b.h:2: function 'helperName' breaks"
# A source edited while clang-tidy reads it keeps no key: the text the key was taken from was not
# the text read. (The clang-tidy on the path here renames the bad name before it reads.)
tree; printf 'namespace kiv::x {\nvoid badDuringRead() {}\n}\n' >> "$t/src/x/a.cc"
mkdir -p "$work/editing"
printf '#!/bin/sh\n[ "$1" = --version ] || sed -i s/badDuringRead/GoodDuringRead/ %s\nexec %s "$@"\n' \
  "$t/src/x/a.cc" "$(command -v clang-tidy)" > "$work/editing/clang-tidy"
chmod +x "$work/editing/clang-tidy"
PATH=$work/editing:$PATH expect 0 "(1 by clang-tidy, 0 unchanged"
sed -i 's/GoodDuringRead/badDuringRead/' "$t/src/x/a.cc"; expect 1 "src/x/a.cc:6: function 'badDuringRead' breaks"
# A damaged key list only costs time: a group of names that is not what its digest says, or a
# damaged key line, is not used.
tree; expect 0 "" --record; fresh; cp "$t/scripts/naming/clean-keys" "$work/keys"
sed -i '/^= /s/oldName/otherName/' "$t/scripts/naming/clean-keys"; expect 0 "(1 by clang-tidy, 0 unchanged"
fresh; cp "$work/keys" "$t/scripts/naming/clean-keys"; sed -i 's/^\([0-9a-f]\{8\}\)/\1zz/' "$t/scripts/naming/clean-keys"
expect 0 "(1 by clang-tidy, 0 unchanged"
# A fresh clone elsewhere, with no list of its own, reads nothing that was recorded: the checkout's
# path is not part of the key. The clang-tidy on its path there refuses to read anything.
tree; expect 0 "" --record; cp -r "$t" "$work/clone"; t=$work/clone; compile_db; fresh
mkdir -p "$work/bin"
printf '#!/bin/sh\n[ "$1" = --version ] && exec clang-tidy "$@"\necho "error: read" >&2; exit 1\n' > "$work/bin/clang-tidy"
sed -i "s|exec clang-tidy|exec $(command -v clang-tidy)|" "$work/bin/clang-tidy"; chmod +x "$work/bin/clang-tidy"
PATH=$work/bin:$PATH expect 0 "(0 by clang-tidy, 1 unchanged"
# and --read-all reads it all the same, here with the refusing clang-tidy.
PATH=$work/bin:$PATH expect 1 "could not read" --read-all
# Another clang-tidy is another key: it reads again.
printf '#!/bin/sh\n[ "$1" = --version ] && { echo "LLVM version 99.0.0"; exit 0; }\necho "error: read" >&2; exit 1\n' > "$work/bin/clang-tidy"
PATH=$work/bin:$PATH expect 1 "could not read"
# A new name there is read and fails.
fresh; sed -i 's/kLimit/Limit/' "$t/src/x/a.h"; expect 1 "src/x/a.h:17: constexpr variable 'Limit' breaks"
t=$work/t
echo "check-naming: all cases passed"

#!/usr/bin/env bash
# Drives scripts/check-layering over small trees of its own: a tree that keeps to its rules
# passes, and each wrong-way include, unknown rule entry or ungoverned folder is named and fails, as
# is each file system call a product source of src/host makes itself.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layering"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

tree() {  # a fresh tree: base on nothing, p2p on base and one contract folder of clients
  rm -rf "$work/t"
  mkdir -p "$work/t/src/base/json" "$work/t/src/p2p/wire" "$work/t/src/clients/contract" "$work/t/src/clients/vault"
  echo "# nothing" > "$work/t/src/base/DEPS"
  printf 'base\nclients/contract\n' > "$work/t/src/p2p/DEPS"
  printf 'base\np2p\n' > "$work/t/src/clients/DEPS"
  echo "base" > "$work/t/src/clients/contract/DEPS"
  printf '#include <vector>\n#include "base/json/json.h"\n' > "$work/t/src/base/json/json.cc"
  printf '#include "base/json/json.h"\n#include "clients/contract/contract.h"\n#include "generated.h"\n' \
    > "$work/t/src/p2p/wire/wire.cc"
  printf '#include "base/json/json.h"\n' > "$work/t/src/clients/contract/contract.h"
  printf '#include "p2p/wire/wire.h"\n#include "clients/contract/contract.h"\n' > "$work/t/src/clients/vault/vault.cc"
}

expect() {  # expect <status> <text the output must hold, or ""> ; runs the check on the tree
  local want=$1 text=$2 got=0
  out=$("$check" "$work/t" 2>&1) || got=$?
  if [[ $got != "$want" ]]; then echo "FAIL: status $got, wanted $want: $out"; exit 1; fi
  if [[ -n $text && $out != *"$text"* ]]; then echo "FAIL: output lacks '$text': $out"; exit 1; fi
}

tree; expect 0 "4 files keep"
# A floor including one above it.
tree; printf '#include "p2p/wire/wire.h"\n' >> "$work/t/src/base/json/json.cc"
expect 1 'src/base/json/json.cc:3: includes "p2p/wire/wire.h"'
# A folder's rule is narrower than its parent's: the contract folder may not reach the vault.
tree; printf '#include "clients/vault/vault.h"\n' >> "$work/t/src/clients/contract/contract.h"
expect 1 'src/clients/contract/contract.h:2: includes "clients/vault/vault.h", which src/clients/contract/DEPS'
# Allowing a sub-folder does not allow its siblings.
tree; printf '#include "clients/vault/vault.h"\n' >> "$work/t/src/p2p/wire/wire.cc"
expect 1 'src/p2p/wire/wire.cc:4: includes "clients/vault/vault.h"'
# An include spelled with spaces after the hash is still judged.
tree; printf '#  include "clients/vault/vault.h"\n' >> "$work/t/src/p2p/wire/wire.cc"
expect 1 'wire.cc:4'
# The same include in brackets, or spelled from the includer's folder, is judged as well; a
# bracketed system header is not.
tree; mkdir -p "$work/t/src/p2p/wire"; : > "$work/t/src/p2p/wire/wire.h"
printf '#include <p2p/wire/wire.h>\n' >> "$work/t/src/base/json/json.cc"
expect 1 'src/base/json/json.cc:3: includes "p2p/wire/wire.h"'
tree; : > "$work/t/src/p2p/wire/wire.h"; printf '#include "../../p2p/wire/wire.h"\n' >> "$work/t/src/base/json/json.cc"
expect 1 'src/base/json/json.cc:3: includes "p2p/wire/wire.h"'
tree; printf '#include <base/json/json.h>\n#include "./json.h"\n#include <string>\n' >> "$work/t/src/base/json/json.cc"
expect 0 "4 files keep"
# The host floor stands on the link, never the other way: a host file may include a link header,
# a link file may not include a host one.
host() {
  mkdir -p "$work/t/src/host/broker"
  printf 'base\np2p\n' > "$work/t/src/host/DEPS"
  printf '#include "p2p/wire/wire.h"\n#include "base/json/json.h"\n' > "$work/t/src/host/broker/broker.cc"
}
tree; host
expect 0 "5 files keep"
tree; host; printf '#include "host/broker/broker.h"\n' >> "$work/t/src/p2p/wire/wire.cc"
expect 1 'src/p2p/wire/wire.cc:4: includes "host/broker/broker.h", which src/p2p/DEPS does not allow'
# A rule naming no folder, and a folder no rule governs.
tree; echo "nowhere" >> "$work/t/src/p2p/DEPS"
expect 1 "src/p2p/DEPS: nowhere names no folder of src/"
tree; mkdir -p "$work/t/src/host"; echo '#include "base/json/json.h"' > "$work/t/src/host/a.cc"
expect 1 "src/host/a.cc: no DEPS file governs this folder"

# src/host makes its file steps through the durable and platform helpers.
host() {  # the tree with a host folder whose one source names the calls only where they are none
  tree
  mkdir -p "$work/t/src/host/files" "$work/t/src/host/linkruntime" "$work/t/src/host/broker/maintenance"
  echo "base" > "$work/t/src/host/DEPS"
  cat > "$work/t/src/host/files/steps.cc" <<'CC'
#include "base/json/json.h"
// A comment may say unlink(temp) and ::lstat(path).
std::string stat(int n);  // a declaration of a name of the list
Status Steps(Thing& t, Thing* p, int fd) {
  const char* text = "link (a, b); rename(a)";
  const char* raw = R"x(a" ::fsync(fd) ")" access(p))x";
  char quote = '"'; int big = 1'000'000;
  t.link(1); p->rename(2); fs::rename(a, b);
  if (fstat(fd, &st) != 0) return durable::SyncFolder("/a");
  return platform::RemoveFile(text);
}
CC
}
tree_calls() { host; expect 0 "5 files keep"; }
tree_calls
# Each form of a call is refused, named with its line: "<name>|<statement>".
for row in 'lstat|::lstat(path.c_str(), &st)' 'rename|std::rename(a, b)' 'unlink|return unlink(a)' 'unlink|return ::unlink(a)' \
  'fsync|(void)::fsync(fd)' 'access|if (!access(p, F_OK)) {}' 'renameat2|x = renameat2 (AT_FDCWD, a, AT_FDCWD, b, 0)'; do
  host
  printf 'int n = 1'"'"'000; %s;\n' "${row#*|}" >> "$work/t/src/host/files/steps.cc"
  expect 1 "src/host/files/steps.cc:12: calls ${row%%|*}(); src/host makes its file steps through"
done
# Tests and their helpers may make the calls, and so may the paths the check names as exceptions.
for file in files/steps_test.cc files/steps_testing.h broker/maintenance/fake_helper_main.cc; do
  host; printf '#include "base/json/json.h"\nint F() { return ::unlink("a"); }\n' > "$work/t/src/host/$file"
  expect 0 "6 files keep"
done
# The link's machine-service side keeps to the rule as the rest of src/host does.
host; printf '#include "base/json/json.h"\nint F() { return ::unlink("a"); }\n' > "$work/t/src/host/linkruntime/profile.cc"
expect 1 "src/host/linkruntime/profile.cc:2: calls unlink(); src/host makes its file steps through"
# Process calls go through the platform's process layer: the system's own, "::" spelled, are
# refused; a bare name (a local lambda "kill()") and a member are none.
host; printf '#include "base/json/json.h"\nvoid F(Job& j) { auto kill = [] {}; kill(); j.kill(); platform::KillChild(1); }\n' \
  > "$work/t/src/host/files/child.cc"
expect 0 "6 files keep"
for row in 'kill|(void)::kill(pid, SIGKILL)' 'fork|pid_t p = ::fork()' 'waitpid|::waitpid(p, nullptr, 0)' 'waitid|::waitid(P_PIDFD, 3, &i, WEXITED)'; do
  host
  printf 'int n = 1'"'"'000; %s;\n' "${row#*|}" >> "$work/t/src/host/files/steps.cc"
  expect 1 "src/host/files/steps.cc:12: calls ${row%%|*}(); src/host makes its process calls through platform/process"
done
host; printf '#include "base/json/json.h"\nint F() { return ::fork(); }\n' > "$work/t/src/host/files/child_test.cc"
expect 0 "6 files keep"
echo "check-layering: every case behaved"

#!/usr/bin/env bash
# Drives scripts/check-includes over a small CMake project of its own: a project whose targets
# link every library they include passes, and each include reached only through another
# library's links (from a source, a library's own header, a header-only library's header or a
# test's own helper header) is named and fails, as is a link to a name that is no target.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-includes"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
t="$work/t"

tree() {  # a fresh project: kiv_c on kiv_b on kiv_a, the header-only kiv_h, a test of kiv_c
  rm -rf "$t/src" "$t/CMakeLists.txt"
  mkdir -p "$t/src/a" "$t/src/b" "$t/src/c" "$t/src/h"
  cat > "$t/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(t CXX)
configure_file(generated.h.in generated/generated.h)
add_library(kiv_a STATIC src/a/a.cc)
target_include_directories(kiv_a PUBLIC src)
# A stand-in built from the same source: either one serves as the owner of a/a.h.
add_library(kiv_a_standin STATIC src/a/a.cc)
target_include_directories(kiv_a_standin PUBLIC src)
add_library(kiv_b STATIC src/b/b.cc)
target_link_libraries(kiv_b PUBLIC kiv_a)
add_library(kiv_h INTERFACE)
target_include_directories(kiv_h INTERFACE src)
add_library(kiv_c STATIC src/c/c.cc)
target_include_directories(kiv_c PUBLIC ${CMAKE_BINARY_DIR}/generated)
target_link_libraries(kiv_c PUBLIC kiv_b kiv_h)
add_executable(kiv_c_test src/c/c_test.cc)
target_link_libraries(kiv_c_test PRIVATE kiv_c)
add_executable(kiv_standin_user src/b/standin_main.cc)
target_link_libraries(kiv_standin_user PRIVATE kiv_a_standin)
EOF
  echo '#define GENERATED 1' > "$t/generated.h.in"
  printf '#pragma once\nint A();\n' > "$t/src/a/a.h"
  printf '#include "a/a.h"\nint A() { return 1; }\n' > "$t/src/a/a.cc"
  printf '#pragma once\n#include "a/a.h"\nint B();\n' > "$t/src/b/b.h"
  printf '#include "b/b.h"\nint B() { return A(); }\n' > "$t/src/b/b.cc"
  printf '#include "a/a.h"\nint main() { return A(); }\n' > "$t/src/b/standin_main.cc"
  printf '#pragma once\ninline int H() { return 2; }\n' > "$t/src/h/h.h"
  printf '#pragma once\n#include "b/b.h"\n#include "h/h.h"\nint C();\n' > "$t/src/c/c.h"
  printf '#include "c/c.h"\n#include <vector>\n#include "generated.h"\nint C() { return B() + H(); }\n' \
    > "$t/src/c/c.cc"
  printf '#pragma once\n#include "c/c.h"\n' > "$t/src/c/fixture_testing.h"
  printf '#include "c/fixture_testing.h"\nint main() { return C(); }\n' > "$t/src/c/c_test.cc"
}

expect() {  # expect <status> <text the output must hold, or ""> ; runs the check on the build
  local want=$1 text=$2 got=0
  out=$("$check" "$t/build" 2>&1) || got=$?
  if [[ $got != "$want" ]]; then echo "FAIL: status $got, wanted $want: $out"; exit 1; fi
  if [[ -n $text && $out != *"$text"* ]]; then echo "FAIL: output lacks '$text': $out"; exit 1; fi
}

tree
cmake -S "$t" -B "$t/build" -G Ninja >/dev/null
expect 0 "targets link what their"
# A source reaching a library through another library's links.
tree; printf '#include "a/a.h"\n' >> "$t/src/c/c.cc"
expect 1 'src/c/c.cc:5: includes "a/a.h" of kiv_a, which kiv_c does not link directly'
# A library's own header is judged against that library's links, whoever includes it.
tree; printf '#include "a/a.h"\n' >> "$t/src/c/c.h"
expect 1 'src/c/c.h:5: includes "a/a.h" of kiv_a, which kiv_c does not link directly'
# A header-only library's header, against its interface links; listing the link mends it.
tree; printf '#include "a/a.h"\n' >> "$t/src/h/h.h"
expect 1 'src/h/h.h:3: includes "a/a.h" of kiv_a, which kiv_h does not link directly'
echo 'target_link_libraries(kiv_h INTERFACE kiv_a)' >> "$t/CMakeLists.txt"
expect 0 ""
# A test's own helper header (no library owns it) counts as the test's code.
tree; printf '#include "b/b.h"\n' >> "$t/src/c/fixture_testing.h"
expect 1 'src/c/fixture_testing.h:3: includes "b/b.h" of kiv_b, which kiv_c_test does not link directly'
# An include spelled with spaces after the hash is still judged.
tree; printf '#  include "a/a.h"\n' >> "$t/src/c/c_test.cc"
expect 1 'src/c/c_test.cc:3: includes "a/a.h" of kiv_a, which kiv_c_test does not link directly'
# The same include in brackets, found through the include folders, is judged as well.
tree; printf '#include <a/a.h>\n' >> "$t/src/c/c.cc"
expect 1 'src/c/c.cc:5: includes "a/a.h" of kiv_a, which kiv_c does not link directly'
# A project name that is no target would reach the linker as a system library.
tree; echo 'target_link_libraries(kiv_c PUBLIC kiv_nonesuch)' >> "$t/CMakeLists.txt"
expect 1 "kiv_c links kiv_nonesuch, which is no target of this build"
# A tree configured once by its caller with the query and the graph (--prepare, then --graph):
# judged from that configure's graph as from a reconfigure, the links of header-only libraries
# included.
graphed() {  # graphed <status> <text> ; a fresh tree prepared, configured once and checked
  local want=$1 text=$2 got=0
  rm -rf "$t/build"
  "$check" --prepare "$t/build"
  cmake -S "$t" -B "$t/build" -G Ninja --graphviz="$t/build/links.dot" >/dev/null
  out=$("$check" --graph "$t/build/links.dot" "$t/build" 2>&1) || got=$?
  if [[ $got != "$want" ]]; then echo "FAIL: --graph: status $got, wanted $want: $out"; exit 1; fi
  if [[ $out != *"$text"* ]]; then echo "FAIL: --graph: output lacks '$text': $out"; exit 1; fi
}
tree; graphed 0 "targets link what their"
tree; printf '#include "a/a.h"\n' >> "$t/src/c/c.cc"
graphed 1 'src/c/c.cc:5: includes "a/a.h" of kiv_a, which kiv_c does not link directly'
tree; printf '#include "a/a.h"\n' >> "$t/src/h/h.h"
echo 'target_link_libraries(kiv_h INTERFACE kiv_a)' >> "$t/CMakeLists.txt"
graphed 0 "targets link what their"
tree; echo 'target_link_libraries(kiv_c PUBLIC kiv_nonesuch)' >> "$t/CMakeLists.txt"
graphed 1 "kiv_c links kiv_nonesuch, which is no target of this build"
# A graph that is not there fails the check rather than passing it.
out=$("$check" --graph "$t/build/none.dot" "$t/build" 2>&1) && { echo "FAIL: a missing graph passed: $out"; exit 1; }
[[ $out == *"cannot read the graph"* ]] || { echo "FAIL: $out"; exit 1; }
# A tree that was never configured is refused as such.
out=$("$check" "$work/none" 2>&1) && { echo "FAIL: an unconfigured tree passed: $out"; exit 1; }
[[ $out == *"is not a configured build tree"* ]] || { echo "FAIL: $out"; exit 1; }
echo "check-includes: every case behaved"

#!/usr/bin/env bash
# Cases for cmake/test_grouping.py, which names the tests of a folder that keep an executable of
# their own: each kind of source that reaches every case of its process is named, in the test's
# own sources and in a _testing.h header of src/ they include; two tests of one set defining the
# same name outside an anonymous namespace are both named, tests of different sets are not; what
# sits in a comment, or in an anonymous namespace, keeps no test apart. Then kiv_test in a scratch
# project: the folder's executable, a test kept apart, and settings given too late refused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cd "$work"
cat >main_test.cc <<'EOF'
namespace {
int Twice(int v) { return 2 * v; }
}
int main(int argc, char** argv) { return Twice(argc) && argv != nullptr; }
EOF
cat >new_test.cc <<'EOF'
#include <cstdlib>
void* operator new(std::size_t n) { return std::malloc(n); }
EOF
cat >environment_test.cc <<'EOF'
namespace {
class Display : public ::testing::Environment {};
const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);
}
EOF
cat >listener_test.cc <<'EOF'
namespace {
class Counter : public ::testing::EmptyTestEventListener {};
}
EOF
cat >sanitizer_test.cc <<'EOF'
extern "C" const char* __lsan_default_suppressions() { return "leak:gdk\n"; }
EOF
cat >self_test.cc <<'EOF'
#include <unistd.h>
namespace {
TEST(Self, RunsAgain) { ::execl("/proc/self/exe", "self", "--gtest_filter=Self.Child", nullptr); }
}
EOF
mkdir -p repo/src/widget
cat >repo/src/widget/display_testing.h <<'EOF'
inline const auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new Display);
EOF
cat >header_test.cc <<'EOF'
#include "widget/display_testing.h"
namespace {
TEST(Header, Uses) {}
}
EOF
cat >peer_a_test.cc <<'EOF'
namespace kiv {
struct WidgetTesting { static int Poke(); };
namespace {
struct Local {};
TEST(PeerA, Pokes) {}
}
}
EOF
cat >peer_b_test.cc <<'EOF'
namespace kiv {
namespace {
struct Local {};
void Helper() {}
}
struct WidgetTesting { int poked = 0; };
}
EOF
cat >quiet_test.cc <<'EOF'
// Not a main(), and no AddGlobalTestEnvironment here: /proc/self/exe is only named.
namespace kiv {
namespace {
struct WidgetTesting {};
int Helper() { return 1; }
TEST(Quiet, Passes) { const char* text = "int main() {}"; (void)text; }
}
}
EOF

# The grouping script beside a src/ of its own, for the header case.
mkdir -p repo/cmake
cp "$root/cmake/test_grouping.py" repo/cmake/
{
  for name in main new environment listener sanitizer self header peer_a peer_b quiet; do
    printf '%s\tunit\t%s\n' "$name" "$work/${name}_test.cc"
  done
  printf 'peer_c\tintegration\t%s\n' "$work/peer_a_test.cc"
} >listing.txt
out=$(python3 repo/cmake/test_grouping.py listing.txt)

expect() {
  grep -qE "^$1	$2" <<<"$out" || fail "$1 is not kept apart for: $2 (got: $out)"
}
expect main "defines main"
expect new "replaces operator new or delete"
expect environment "registers a global test environment"
expect listener "installs an event listener"
expect sanitizer "sets the sanitizers' defaults"
expect self "copies or runs its own executable"
expect header "registers a global test environment \\(display_testing.h\\)"
expect peer_a "defines WidgetTesting outside an anonymous namespace, as peer_b does"
expect peer_b "defines WidgetTesting outside an anonymous namespace, as peer_a does"
for name in quiet peer_c; do
  if grep -q "^$name	" <<<"$out"; then fail "$name is kept apart: $out"; fi
done
lines=$(grep -c . <<<"$out")
((lines == 9)) || fail "$lines tests kept apart, not 9: $out"

# kiv_test itself, in a project of its own: two plain tests of a folder share one executable, one
# with compile definitions of its own keeps its own; settings given to a grouped test after its
# folder was grouped stop the configure.
mkdir -p proj/cmake proj/src/a
cp "$root/cmake/KivTargets.cmake" "$root/cmake/test_grouping.py" proj/cmake/
cat >proj/CMakeLists.txt <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(grouping CXX)
set(KIV_SCOPE all)
list(APPEND CMAKE_MODULE_PATH ${PROJECT_SOURCE_DIR}/cmake)
include(KivTargets)
find_package(GTest REQUIRED)
include(GoogleTest)
enable_testing()
add_subdirectory(src/a)
if(LATE)
  target_compile_definitions(kiv_a_one_test PRIVATE LATE=1)
endif()
EOF
cat >proj/src/a/CMakeLists.txt <<'EOF'
kiv_test(kiv_a_one_test SOURCES one_test.cc)
kiv_test(kiv_a_two_test SOURCES two_test.cc)
kiv_test(kiv_a_three_test SOURCES three_test.cc)
target_compile_definitions(kiv_a_three_test PRIVATE OWN=1)
EOF
for name in one two three; do
  printf '#include <gtest/gtest.h>\nnamespace {\nTEST(%s, Runs) {}\n}\n' "$name" >"proj/src/a/${name}_test.cc"
done
if ! configured=$(cmake -G Ninja -S proj -B proj/build 2>&1); then
  fail "the scratch project does not configure: $configured"
else
  targets=$(ninja -C proj/build -t targets all)
  default=$(ninja -C proj/build -t query src/a/all)
  grep -q '^src/a/kiv_a_unit_tests:' <<<"$targets" || fail "no folder executable: $targets"
  grep -qE '^ +src/a/kiv_a_unit_tests$' <<<"$default" || fail "the folder executable is not built by default: $default"
  grep -qE '^ +src/a/kiv_a_three_test$' <<<"$default" || fail "the test with definitions of its own is not built on its own: $default"
  if grep -qE '^ +src/a/kiv_a_(one|two)_test$' <<<"$default"; then fail "a grouped test is built on its own too: $default"; fi
fi
if late=$(cmake -G Ninja -S proj -B proj/late -DLATE=ON 2>&1); then
  fail "settings given after the grouping were accepted: $late"
else
  grep -q "kiv_a_one_test was built into kiv_a_unit_tests" <<<"$late" || fail "the late settings are not named: $late"
fi

if ((failures > 0)); then exit 1; fi
echo "test-test-grouping: all cases passed"

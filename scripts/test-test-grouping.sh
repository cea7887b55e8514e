#!/usr/bin/env bash
# Cases for cmake/test_grouping.py, which names the tests of a folder that keep an executable of
# their own: each kind of source that reaches every case of its process is named, in the test's
# own sources and in a _testing.h header of src/ they include; two tests of one set defining the
# same name outside an anonymous namespace are both named, tests of different sets are not; what
# sits in a comment, or in an anonymous namespace, keeps no test apart.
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

if ((failures > 0)); then exit 1; fi
echo "test-test-grouping: all cases passed"

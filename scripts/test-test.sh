#!/usr/bin/env bash
# Cases for scripts/test's pipeline, run against stand-ins for cmake, ctest and the check scripts
# in a scratch tree: the presets after the first build one after another at idle priority while
# the first one's tests run, and on in the foreground if their turn comes first; a failed
# background build fails the run with its log shown; failed tests stop the run and the build
# beside them; without room on the disk for a tree beside the others, a preset is built after the
# tests before it, and the queue starts again after it; a fresh tree is given the test times an
# earlier run recorded.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
full=$(nproc)
half=$(((full + 1) / 2))
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir -p "$work/repo/scripts" "$work/bin" "$work/repo/src/base" "$work/repo/src/cmd" "$work/repo/src/host" "$work/repo/bench"
cp "$root/scripts/test" "$work/repo/scripts/test"
for s in install-deps check-layering check-includes check-naming slowest-tests run-fuzz; do
  printf '#!/bin/bash\necho "%s $*" >>"$EVENTS"\n' "$s" >"$work/repo/scripts/$s"
done
# The stand-ins log each event with the scheduling policy of the process that ran it. A build named
# in SLOW_BUILD takes longer than the tests beside it (it runs until it is stopped, at most 5 s).
cat >"$work/bin/cmake" <<'EOF'
#!/bin/bash
policy=$(chrt -p $$ | sed -n 's/.*scheduling policy: //p')
# With SLOW_EXIT, a build takes 3 s to end once asked to (as ninja waits for its compilers).
if [[ -n ${SLOW_EXIT:-} ]]; then trap 'sleep 3; exit 143' TERM; fi
if [[ $1 == --preset ]]; then
  # With AHEAD_CONFIGURE, the debug configure waits (at most 10 s) for the next preset's, so that
  # one begun beside it is seen before it ends, however loaded the machine is.
  if [[ $2 == debug && -n ${AHEAD_CONFIGURE:-} ]]; then
    for ((i = 0; i < 100; i++)); do
      grep -q "^configure $AHEAD_CONFIGURE\$" "$EVENTS" && break
      sleep 0.1
    done
  fi
  mkdir -p "build/$2"
  printf 'add_test([=[Top.Case]=] "x")\n' >"build/$2/CTestTestfile.cmake"
  echo "configure $2" >>"$EVENTS"
  exit 0
fi
echo "build-start $3 $policy [${*:4}]" >>"$EVENTS"
sleep "${BUILD_SECONDS:-0.2}" & wait $!
if [[ $3 == "${SLOW_BUILD:-}" && $policy == SCHED_IDLE ]]; then sleep 5 & wait $!; fi
if [[ $3 == "${KILL_BUILD:-}" ]]; then kill -KILL $$; fi
if [[ $3 == "${FAIL_BUILD:-}" ]]; then echo "stand-in compile error in $3"; exit 1; fi
echo "build-end $3 $policy" >>"$EVENTS"
EOF
cat >"$work/bin/ctest" <<'EOF'
#!/bin/bash
# The debug tree's top folder (its own tests, chosen by -R): TOP_SECONDS (0.3) long, failing with
# FAIL_TOP.
if [[ " $* " == *" -R "* ]]; then
  echo "ctest-top-start $2" >>"$EVENTS"
  sleep "${TOP_SECONDS:-0.3}"
  echo "ctest-top-end $2" >>"$EVENTS"
  [[ -z ${FAIL_TOP:-} ]] || { echo "stand-in top test failed"; exit 8; }
  exit 0
fi
preset=$2
[[ $1 == --test-dir ]] && preset=${2#build/} && preset=${preset%%/*}
echo "ctest-start $preset" >>"$EVENTS"
# With SLOW_TESTS, that preset's first tests wait (at most 10 s) for the build of SLOW_UNTIL
# (default fuzz) to end beside them, or with TESTS_UNTIL for an event matching it.
if [[ $preset == "${SLOW_TESTS:-}" && $(grep -c "^ctest-start $preset\$" "$EVENTS") == 1 ]]; then
  for ((i = 0; i < 100; i++)); do
    grep -qE "${TESTS_UNTIL:-^build-end ${SLOW_UNTIL:-fuzz} }" "$EVENTS" && break
    sleep 0.1
  done
fi
# The folder the release tests' run of scripts/run-host is given.
[[ $preset != release ]] || echo "ctest-env release ${KIV_RUN_HOST_FOLDER:-}" >>"$EVENTS"
# The times ctest would order the tests by, when the tree has any.
costs=$2/Testing/Temporary/CTestCostData.txt
[[ $1 != --test-dir || ! -f $costs ]] || echo "ctest-costs $2 $(head -n 1 "$costs")" >>"$EVENTS"
# Ends once a build begun after these tests began has ended too (at most 0.6 s), so that a build
# beside them is seen however loaded the machine is, and a slow one outlasts them.
for ((i = 0; i < 6; i++)); do
  sed -n "/^ctest-start $preset\$/,\$p" "$EVENTS" | grep -q '^build-end' && break
  sleep 0.1
done
echo "ctest-end $preset" >>"$EVENTS"
[[ $preset == "${FAIL_TESTS:-}" ]] && exit 8
exit 0
EOF
# scripts/run-host build, as the queue runs it: logged as a build (with its jobs and folder), slow
# with SLOW_RUN_HOST (it runs until it is stopped, at most 5 s), failing with FAIL_RUN_HOST.
cat >"$work/repo/scripts/run-host" <<'EOF'
#!/bin/bash
policy=$(chrt -p $$ | sed -n 's/.*scheduling policy: //p')
echo "build-start run-host $policy [-j $JOBS] $*" >>"$EVENTS"
sleep "${BUILD_SECONDS:-0.2}"
if [[ -n ${SLOW_RUN_HOST:-} ]]; then sleep 5; fi
if [[ -n ${FAIL_RUN_HOST:-} ]]; then
  echo "stand-in compile error in run-host"
  echo "build-failed run-host" >>"$EVENTS"
  exit 1
fi
echo "build-end run-host $policy" >>"$EVENTS"
EOF
# Only root runs scripts/run-host: FAKE_UID is the uid the run sees (default: the real one, read
# here once, so that the stand-in runs no other id).
REAL_UID=$(id -u)
export REAL_UID
cat >"$work/bin/id" <<'EOF'
#!/bin/bash
if [[ $* == -u ]]; then echo "${FAKE_UID:-$REAL_UID}"; else exec /usr/bin/id "$@"; fi
EOF
# A df that fails, or prints what the disk guard cannot read, as DF_MODE says (in its own folder,
# put first on PATH by the cases that want it).
mkdir -p "$work/dfbin"
cat >"$work/dfbin/df" <<'EOF'
#!/bin/bash
case $DF_MODE in
  fails) echo "df: build: Input/output error" >&2; exit 1 ;;
  header) echo "Filesystem 1024-blocks Used Available Capacity Mounted on" ;;
  words) printf 'Filesystem 1024-blocks Used Available Capacity Mounted on\nfs 1 1 unknown 1%% /\n' ;;
esac
EOF
# With it as BASH_ENV, the shell that builds SLOW_START in the queue waits 10 s before its first
# step, as one at idle priority on a machine busy with the tests may.
echo '[[ $0 == _ && ${1:-} == "${SLOW_START:-}" ]] && sleep 10' >"$work/slow-start"
# The naming check's stand-in ends once an event matching NAMING_UNTIL has been logged (at most
# 10 s), so that it outlasts the stages before it however loaded the machine is; with FAIL_NAMING
# it finds a new name.
cat >"$work/repo/scripts/check-naming" <<'EOF'
#!/bin/bash
echo "check-naming $*" >>"$EVENTS"
for ((i = 0; i < 100; i++)); do
  [[ -n ${NAMING_UNTIL:-} ]] && ! grep -qE "$NAMING_UNTIL" "$EVENTS" || break
  sleep 0.1
done
echo "naming-end" >>"$EVENTS"
if [[ -n ${FAIL_NAMING:-} ]]; then echo "stand-in naming: method 'badName' breaks the naming rule"; exit 1; fi
echo "stand-in naming: nothing new"
EOF
chmod +x "$work/repo/scripts/"* "$work/bin/"* "$work/dfbin/"*
# Test times recorded by an earlier run, for one debug area and for the tsan tree.
mkdir -p "$work/repo/scripts/test-costs"
echo "Base.Slow 3 41.5" >"$work/repo/scripts/test-costs/debug-base.txt"
echo "Race.Slow 2 12.25" >"$work/repo/scripts/test-costs/tsan.txt"

# Runs the pipeline; sets out, status and events. With --again, on the tree the run before left.
run() {
  if [[ ${1:-} == --again ]]; then shift; else rm -rf "$work/repo/build"; fi
  export EVENTS="$work/events"
  : >"$EVENTS"
  status=0
  out=$(cd "$work/repo" && env PATH="$work/bin:$PATH" KIV_KEEP_FREE_GB=0 KIV_AHEAD_FREE_GB=0 "$@" scripts/test 2>&1) || status=$?
  events=$(cat "$EVENTS")
}
# The line number of the first event matching the pattern (0 when there is none).
at() { grep -n -m1 -E "$1" <<<"$events" | cut -d: -f1 || echo 0; }

# A whole run: four presets in order; each after the first starts building, idle and with fewer
# jobs than the machine has, before the tests of the one before it end, and is not built again.
# The second is configured beside the first's configure, which builds nothing.
run env AHEAD_CONFIGURE=tsan
(($(at "^configure tsan") < $(at "^configure debug"))) || fail "tsan was not configured beside debug's configure"
((status == 0)) || fail "a passing run exited $status: $out"
prev=""
for preset in debug tsan release fuzz; do
  (($(at "^build-end $preset ") > 0)) || fail "$preset was never built"
  if [[ -n $prev ]]; then
    grep -qE "^build-start $preset SCHED_IDLE \[-j $half\]" <<<"$events" ||
      fail "$preset was not built at idle priority with half the jobs: $(grep "build-start $preset" <<<"$events")"
    (($(at "^build-start $preset ") < $(at "^(ctest-end $prev|run-fuzz)"))) ||
      fail "$preset's build did not start before $prev's tests ended"
    (($(grep -c "^build-start $preset " <<<"$events") == 1)) || fail "$preset was built twice"
  fi
  prev=$preset
done
grep -qE "^build-start debug SCHED_OTHER \[-j $full( |\])" <<<"$events" || fail "the first build is not in the foreground"
# The debug tree: each area of src/ built and tested in turn, src/cmd last, then the rest.
areas=$(grep -E '^(build-start debug |ctest-start debug)' <<<"$events" | sed -E 's/.*--target ([^] ]*).*/\1/; s/^build-start debug .*/all/' |
  paste -sd ' ' -)
[[ $areas == "src/base/all ctest-start debug src/host/all ctest-start debug src/cmd/all ctest-start debug" ]] ||
  fail "the debug areas were not built and tested in turn: $areas"
# The top folder's tests run beside the tests of the area with the largest recorded times (base,
# the one recorded here), and are done before the next area's build.
(($(at "^ctest-top-start build/debug\$") > $(at "^build-start debug .*src/base/all") &&
  $(at "^ctest-top-end build/debug\$") < $(at "^build-start debug .*src/host/all"))) ||
  fail "the top folder's tests did not run beside the base area's: $events"
(($(at "^ctest-end release") < $(at "^run-fuzz"))) || fail "fuzzing is not the last stage"
# Each tree is configured once, and its include check reads that configure's link graph rather
# than configuring the tree again.
for preset in debug tsan release fuzz; do
  (($(grep -c "^configure $preset\$" <<<"$events") == 1)) || fail "$preset was configured other than once"
  (($(grep -c "^check-includes --graph build/$preset/check-includes.dot build/$preset\$" <<<"$events") == 1)) ||
    fail "$preset's include check did not read its configure's graph: $(grep check-includes <<<"$events")"
done
grep -qE '^check-includes build/' <<<"$events" && fail "an include check configured its tree again"
grep -qE '^  total +[0-9]+ s$' <<<"$out" || fail "no stage times at the end: $out"
# A fresh tree gets the recorded times of its name before its tests, and a tree with none
# recorded gets none.
grep -qx 'ctest-costs build/debug/src/base Base.Slow 3 41.5' <<<"$events" ||
  fail "the base area's tests ran without its recorded times: $(grep ctest-costs <<<"$events")"
grep -qx 'ctest-costs build/tsan Race.Slow 2 12.25' <<<"$events" ||
  fail "the tsan tests ran without their recorded times: $(grep ctest-costs <<<"$events")"
(($(grep -c '^ctest-costs' <<<"$events") == 2)) || fail "a tree without recorded times got some: $(grep ctest-costs <<<"$events")"
grep -qE '^== debug build tree: [0-9.,]+[KMGT]?$' <<<"$out" || fail "the debug tree's size is not printed after its build: $out"
grep -qE '^  debug build tree \(du -sh\) +[0-9.,]+[KMGT]?$' <<<"$out" || fail "the debug tree's size is not among the stage times: $out"

# The top folder's tests failing beside the area's: the run fails with their status, shows what
# they said, and builds no further area.
run env FAIL_TOP=1
((status == 8)) || fail "failed top-folder tests exited $status, not 8"
grep -q "stand-in top test failed" <<<"$out" || fail "the top folder's failure is not shown: $out"
(($(at "^build-start debug .*src/host/all") == 0)) || fail "the run went on after the top folder's tests failed: $events"

# A build still going when the tests beside it end: stopped, and built on in the foreground with
# every job before its own tests.
run env SLOW_BUILD=tsan
((status == 0)) || fail "a run with a slow build exited $status: $out"
(($(at "^build-end tsan SCHED_IDLE") == 0)) || fail "the slow build was not stopped"
(($(at "^build-start tsan SCHED_OTHER \[-j $full\]") > $(at "^ctest-end debug"))) ||
  fail "the slow build was not built on in the foreground after the debug tests"
(($(at "^build-end tsan SCHED_OTHER") > 0 && $(at "^build-end tsan SCHED_OTHER") < $(at "^ctest-start tsan"))) ||
  fail "the tsan tests did not wait for their build"
# Stopped after its configure and include check (it had begun building), it is not configured or
# checked again.
if (($(at "^build-start tsan SCHED_IDLE") > 0)); then
  (($(grep -c "^configure tsan\$" <<<"$events") == 1)) || fail "the stopped build was configured again"
  (($(grep -c "^check-includes --graph build/tsan/" <<<"$events") == 1)) || fail "the stopped build was checked again"
fi

# A first stage long enough for the whole queue: the presets after it are built beside it one
# after another, each once, idle and with half the jobs, and none is left to build in the
# foreground; each one's time beside the tests is among the stage times.
run env SLOW_TESTS=debug
((status == 0)) || fail "a run with long debug tests exited $status: $out"
for preset in tsan release fuzz; do
  (($(at "^build-end $preset SCHED_IDLE") > 0 && $(at "^build-end $preset SCHED_IDLE") < $(at "^ctest-end debug"))) ||
    fail "$preset was not built beside the debug tests: $events"
  grep -q "^build-start $preset SCHED_OTHER" <<<"$events" && fail "$preset was built in the foreground as well"
  grep -qE "^  $preset build \(beside the tests\) +[0-9]+ s$" <<<"$out" ||
    fail "no time of $preset's build beside: $out"
done
(($(at "^build-start tsan ") < $(at "^build-start release ") &&
  $(at "^build-end release") < $(at "^build-start fuzz "))) ||
  fail "the queue did not build one preset after the other in order: $events"

# Run as root, the queue builds the release tests' run-host programs (scripts/run-host build, into
# build/run-host) after the release build and before fuzz, idle and with half the jobs, and the
# release tests are given that folder. Without root, it builds none and the queue goes on.
run env FAKE_UID=0 SLOW_TESTS=debug
((status == 0)) || fail "a run with the run-host build beside exited $status: $out"
(($(grep -c "^build-start run-host SCHED_IDLE \[-j $half\] build $work/repo/build/run-host\$" <<<"$events") == 1)) ||
  fail "run-host's programs were not built once beside, idle, with half the jobs, in build/run-host: $events"
(($(at "^build-end release") < $(at "^build-start run-host ") && $(at "^build-end run-host ") < $(at "^build-start fuzz "))) ||
  fail "the run-host build was not queued between release and fuzz: $events"
grep -qx "ctest-env release $work/repo/build/run-host" <<<"$events" ||
  fail "the release tests were not given the run-host folder: $(grep ctest-env <<<"$events")"
grep -qE '^  run-host build \(beside the tests\) +[0-9]+ s$' <<<"$out" || fail "no time of the run-host build: $out"
run env FAKE_UID=1000 SLOW_TESTS=debug
((status == 0)) || fail "a run without root exited $status: $out"
grep -q "^build-start run-host" <<<"$events" && fail "run-host's programs were built without root: $events"
(($(grep -c "^build-start fuzz SCHED_IDLE" <<<"$events") == 1 && $(at "^build-start fuzz SCHED_OTHER") == 0)) ||
  fail "without root, fuzz was not built beside once: $events"

# The run-host build still going at the release tests' turn: stopped there (the test's own run of
# the script goes on with it), the run says so, and fuzz is built beside the release tests.
run env FAKE_UID=0 SLOW_RUN_HOST=1 SLOW_TESTS=tsan TESTS_UNTIL='^build-start run-host'
((status == 0)) || fail "a run with a slow run-host build exited $status: $out"
(($(at "^build-start run-host SCHED_IDLE") > 0 && $(at "^build-end run-host") == 0)) ||
  fail "the slow run-host build was not stopped: $events"
(($(at "^build-start run-host SCHED_IDLE") < $(at "^ctest-start release"))) || fail "the run-host build began after its tests: $events"
grep -q "run-host: the build beside the tests is stopped" <<<"$out" || fail "the run does not say the run-host build stopped: $out"
fuzz_start=$(at "^build-start fuzz SCHED_IDLE")
((fuzz_start > $(at "^ctest-start release") && fuzz_start < $(at "^ctest-end release"))) ||
  fail "fuzz was not built beside the release tests after the run-host build stopped: $events"
pgrep -f "$work/repo/scripts/run-host" >/dev/null && fail "the stopped run-host build runs on"
# One that failed: the run fails at the release tests' turn with its log, and runs no release test.
run env FAKE_UID=0 FAIL_RUN_HOST=1 SLOW_TESTS=tsan TESTS_UNTIL='^build-failed run-host'
((status != 0)) || fail "a failed run-host build passed"
grep -q "run-host: the build failed" <<<"$out" || fail "the failed run-host build is not named: $out"
grep -q "stand-in compile error in run-host" <<<"$out" || fail "the failed run-host build's log is not shown: $out"
(($(at "^ctest-start release") == 0)) || fail "the release tests ran after a failed run-host build: $events"

# Room for the first build ahead but not for a second beside it: release waits, is built in the
# foreground after the tsan tests, and the queue then starts again with fuzz, beside the release
# tests.
run env KIV_KEEP_FREE_GB=100000000 SLOW_TESTS=debug SLOW_UNTIL=tsan
((status == 0)) || fail "a run with room for one build ahead exited $status: $out"
(($(at "^build-end tsan SCHED_IDLE") > 0)) || fail "tsan was not built beside the debug tests"
(($(at "^build-start release SCHED_IDLE") == 0 && $(at "^configure release") > $(at "^ctest-end tsan"))) ||
  fail "release was begun beside without room: $events"
(($(at "^build-start release SCHED_OTHER \[-j $full\]") > $(at "^ctest-end tsan"))) ||
  fail "release was not built in the foreground after the tsan tests: $events"
grep -q "release is built after the tsan tests" <<<"$out" || fail "the run does not say why: $out"
fuzz_start=$(at "^build-start fuzz SCHED_IDLE")
((fuzz_start > $(at "^ctest-start release") && fuzz_start < $(at "^ctest-end release"))) ||
  fail "fuzz was not built beside the release tests: $events"

# A background build that fails: the run fails after the tests beside it, with the build's log,
# and goes no further.
run env FAIL_BUILD=release
((status != 0)) || fail "a failed background build passed"
grep -q "release: the build failed" <<<"$out" || fail "the failed build is not named: $out"
grep -q "stand-in compile error in release" <<<"$out" || fail "the failed build's log is not shown: $out"
(($(at "^ctest-start release") == 0 && $(at "^run-fuzz") == 0)) || fail "the run went on after a failed build"

# Failed tests: the run exits with ctest's status and the build beside them is stopped. The build
# beside them outlasts them (5 s), so one left running is still there to be seen, however loaded
# the machine is.
run env FAIL_TESTS=debug SLOW_BUILD=tsan
((status == 8)) || fail "failed debug tests exited $status, not 8"
for ((i = 0; i < 30; i++)); do
  pgrep -f "$work/bin/cmake" >/dev/null || break
  sleep 0.1
done
pgrep -f "$work/bin/cmake" >/dev/null && fail "the background build ran on after the tests failed"
events=$(cat "$EVENTS")
(($(at "^build-start tsan SCHED_IDLE") > 0)) || fail "no build beside the failed tests"
(($(at "^build-end tsan") == 0)) || fail "the background build ran to its end after the tests failed"
(($(at "^ctest-start tsan") == 0)) || fail "the run went on after failed tests"

# A disk without room for two trees: the next preset is built after the tests, in the foreground
# with every job, not beside them.
run env KIV_AHEAD_FREE_GB=100000000
((status == 0)) || fail "a run without room beside the tests exited $status: $out"
(($(at "^build-start tsan SCHED_IDLE") == 0)) || fail "tsan was built beside the tests without room"
(($(at "^build-start tsan SCHED_OTHER \[-j $full\]") > $(at "^ctest-end debug"))) ||
  fail "tsan was not built in the foreground after the debug tests"
grep -q "tsan is built after the debug tests" <<<"$out" || fail "the run does not say why: $out"

# The disk guard when df fails or prints no number it can read: the disk counts as full, so no
# build is begun beside the tests and each passed tree is removed, the run says so, and it goes on
# to its end and its stage times.
for mode in fails header words; do
  run env PATH="$work/dfbin:$work/bin:$PATH" DF_MODE=$mode KIV_KEEP_FREE_GB=1 KIV_AHEAD_FREE_GB=1
  ((status == 0)) || fail "df $mode: the run exited $status: $out"
  grep -qE '^  total +[0-9]+ s$' <<<"$out" || fail "df $mode: no stage times at the end: $out"
  grep -q "SCHED_IDLE" <<<"$events" && fail "df $mode: a build was begun beside the tests: $events"
  (($(at "^build-start fuzz SCHED_OTHER \[-j $full\]") > $(at "^ctest-end release"))) ||
    fail "df $mode: fuzz was not built after the release tests: $events"
  grep -q "removing build/release (0 GB free)" <<<"$out" || fail "df $mode: a passed tree was kept: $out"
  grep -q "the free space on build/ could not be read" <<<"$out" || fail "df $mode: the run does not say why: $out"
done

# Two runs in a row in one clone. The second's queue is stopped after it noted tsan's start and
# before its first step: the tree the first run configured and checked is configured and checked
# again, not taken as this run's.
run
run --again env BASH_ENV="$work/slow-start" SLOW_START=tsan
((status == 0)) || fail "a second run exited $status: $out"
(($(grep -c "^configure tsan\$" <<<"$events") == 1 && $(grep -c "^check-includes --graph build/tsan/" <<<"$events") == 1)) ||
  fail "the second run took the first run's configure and include check of tsan: $events"
# A third, with no room beside the tests: no build log of a run before is left to be read as its own.
run --again env KIV_AHEAD_FREE_GB=100000000
((status == 0)) || fail "a third run exited $status: $out"
for preset in tsan release fuzz; do
  [[ ! -e $work/repo/build/$preset-build.log ]] || fail "the last run left $preset-build.log: $(cat "$work/repo/build/$preset-build.log")"
done

# A build of the queue killed (as for memory, its ninja by SIGKILL) while the tests beside it pass:
# the run fails at its turn, says how the build ended, and prints its stage times.
run env KILL_BUILD=tsan
((status != 0)) || fail "a killed background build passed"
grep -q "tsan: the build failed (exit status 137" <<<"$out" || fail "the killed build's end is not said: $out"
grep -qE '^  total +[0-9]+ s$' <<<"$out" || fail "no stage times after a killed build: $out"
(($(at "^ctest-end debug") > 0 && $(at "^ctest-start tsan") == 0)) || fail "the run went on after a killed build: $events"

# Ctrl-C, once and twice, while a queued build runs beside the tests: SIGINT to the run's process
# group, as a terminal sends it. The run exits non-zero, no build of the queue is left running, and
# the next run in the same clone passes with every preset configured and built in it.
# The second Ctrl-C comes a second later, while the queue's build (3 s to end once asked) ends.
for count in 1 2; do
  rm -rf "$work/repo/build"
  : >"$EVENTS"
  (cd "$work/repo" && exec setsid env PATH="$work/bin:$PATH" KIV_KEEP_FREE_GB=0 KIV_AHEAD_FREE_GB=0 SLOW_BUILD=tsan \
    SLOW_EXIT=1 scripts/test >"$work/interrupted.out" 2>&1) &
  pid=$!
  for ((i = 0; i < 100; i++)); do
    grep -q "^build-start tsan SCHED_IDLE" "$EVENTS" && break
    sleep 0.1
  done
  for ((i = 0; i < count; i++)); do
    ((i == 0)) || sleep 1
    kill -INT -- -"$pid" 2>/dev/null || true
  done
  status=0
  wait "$pid" || status=$?
  ((status != 0)) || fail "Ctrl-C x$count: the run exited 0: $(cat "$work/interrupted.out")"
  for ((i = 0; i < 30; i++)); do
    pgrep -f "$work/bin/cmake" >/dev/null || break
    sleep 0.1
  done
  pgrep -af "$work/bin/cmake" && fail "Ctrl-C x$count: a build ran on after the run ended"
  grep -q "^build-end tsan" "$EVENTS" && fail "Ctrl-C x$count: the queued build ran to its end"
  run --again
  ((status == 0)) || fail "Ctrl-C x$count: the next run exited $status: $out"
  for preset in tsan release fuzz; do
    (($(grep -c "^configure $preset\$" <<<"$events") == 1 && $(grep -c "^build-end $preset " <<<"$events") == 1)) ||
      fail "Ctrl-C x$count: the next run did not configure and build $preset once: $events"
  done
done

# SIGTERM for the run's own process alone (not its group, as a terminal's Ctrl-C is), while the
# debug tests run: the run ends within moments, not after the tests, and leaves nothing running.
rm -rf "$work/repo/build"
: >"$EVENTS"
(cd "$work/repo" && exec setsid env PATH="$work/bin:$PATH" KIV_KEEP_FREE_GB=0 KIV_AHEAD_FREE_GB=0 SLOW_TESTS=debug \
  SLOW_UNTIL=never scripts/test >"$work/terminated.out" 2>&1) &
pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q "^ctest-start debug" "$EVENTS" && break
  sleep 0.1
done
sent=$(date +%s%N)
kill -TERM "$pid" 2>/dev/null || true
status=0
wait "$pid" || status=$?
took=$((($(date +%s%N) - sent) / 1000000))
((status == 143)) || fail "SIGTERM: the run exited $status: $(cat "$work/terminated.out")"
((took < 5000)) || fail "SIGTERM: the run took $took ms to end"
for ((i = 0; i < 30; i++)); do
  pgrep -f "$work/bin/(cmake|ctest)" >/dev/null || break
  sleep 0.1
done
pgrep -af "$work/bin/(cmake|ctest)" && fail "SIGTERM: a build or test ran on after the run ended"

# A pid file that names a process of another folder (a queue of another clone, or a pid used
# again) is no queue of this clone's: the run leaves that process alone.
rm -rf "$work/repo/build" "$work/other"
mkdir -p "$work/repo/build" "$work/other"
(cd "$work/other" && exec setsid bash -c 'build_queue() { sleep 30; }; build_queue tsan') &
other=$!
sleep 0.3
echo "$other $(awk '{ sub(/^.*\) /, ""); print $20 }' "/proc/$other/stat") $work/repo" >"$work/repo/build/ahead-queue.pid"
run --again
kill -0 "$other" 2>/dev/null || fail "the run stopped a queue of another folder: $out"
kill -- -"$other" 2>/dev/null || true
((status == 0)) || fail "a run beside another folder's queue exited $status: $out"

# A run killed outright (SIGKILL: its traps never run) leaves its queue building beside it. The
# next run in the same clone ends that queue before it builds anything, reads only the status
# lines of its own queue (the old queue's notes would give a preset two "built" lines) and passes.
rm -rf "$work/repo/build"
: >"$EVENTS"
(cd "$work/repo" && exec setsid env PATH="$work/bin:$PATH" KIV_KEEP_FREE_GB=0 KIV_AHEAD_FREE_GB=0 SLOW_BUILD=tsan \
  scripts/test >"$work/killed.out" 2>&1) &
pid=$!
for ((i = 0; i < 100; i++)); do
  grep -q "^build-start tsan SCHED_IDLE" "$EVENTS" && break
  sleep 0.1
done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
pgrep -f "$work/bin/cmake" >/dev/null || fail "killed outright: no build of its queue ran on, so nothing is shown"
run --again env BUILD_SECONDS=1
((status == 0)) || fail "the run after one killed outright exited $status: $out"
grep -q "earlier run (process group [0-9]*) was still building" <<<"$out" ||
  fail "the run after one killed outright did not stop the old queue: $out"
grep -q "invalid number" <<<"$out" && fail "the run after one killed outright read the old queue's status lines: $out"
grep -qE '^  tsan build \(beside the tests\) +[0-9]+ s$' <<<"$out" ||
  fail "the run after one killed outright gave no single time for tsan: $out"
pgrep -af "$work/bin/cmake" && fail "killed outright: a build ran on after the next run ended"

# A naming check that outlasts the debug tests holds back neither the tsan nor the release tests:
# the run reads it before the fuzz runs, which keep every processor busy, and shows what it said.
# One that fails fails the run at the first preset's turn after it ended (one that ends at once:
# before the tsan tests), or before the fuzz runs, with what it found.
run env NAMING_UNTIL='^ctest-end release'
((status == 0)) || fail "a run with a long naming check exited $status: $out"
(($(at "^ctest-start tsan") < $(at "^naming-end") && $(at "^ctest-start release") < $(at "^naming-end"))) ||
  fail "the tsan and release tests waited for the naming check: $events"
(($(at "^naming-end") < $(at "^run-fuzz"))) || fail "the fuzz runs began beside the naming check: $events"
grep -q "stand-in naming: nothing new" <<<"$out" || fail "what the naming check said is not shown: $out"
grep -qE '^  naming check \(beside the stages\) +[0-9]+ s$' <<<"$out" || fail "no time of the naming check: $out"
for row in '|^ctest-start tsan' '^ctest-end release|^run-fuzz'; do
  run env FAIL_NAMING=1 NAMING_UNTIL="${row%%|*}"
  ((status == 1)) || fail "a failed naming check (until '${row%%|*}') exited $status: $out"
  grep -q "method 'badName' breaks the naming rule" <<<"$out" || fail "the failed naming check's finding is not shown: $out"
  (($(at "${row#*|}") == 0)) || fail "the run went on after a failed naming check (until '${row%%|*}'): $events"
  grep -qE '^  total +[0-9]+ s$' <<<"$out" || fail "no stage times after a failed naming check: $out"
done
# Tests that fail while it runs: the run still shows what it found.
run env FAIL_TESTS=tsan NAMING_UNTIL='^ctest-end tsan'
((status == 8)) || fail "failed tsan tests beside the naming check exited $status, not 8"
grep -q "stand-in naming: nothing new" <<<"$out" || fail "a failed run did not show the naming check: $out"

# Asked for its usage, or given a preset it does not know, the run says so and installs, checks
# and builds nothing: "<arguments>|<status>|<text the output holds>".
for row in '--help|0|Usage: scripts/test [preset ...]' 'debug bogus|2|unknown preset bogus' '-h|0|--help prints this text'; do
  : >"$EVENTS"
  status=0
  # shellcheck disable=SC2086  # the arguments of a row are split on purpose
  out=$(cd "$work/repo" && env PATH="$work/bin:$PATH" scripts/test ${row%%|*} 2>&1) || status=$?
  want=${row#*|}
  [[ $status == "${want%%|*}" ]] || fail "scripts/test ${row%%|*} exited $status: $out"
  [[ $out == *"${want#*|}"* ]] || fail "scripts/test ${row%%|*} did not say '${want#*|}': $out"
  [[ ! -s $EVENTS ]] || fail "scripts/test ${row%%|*} ran steps: $(cat "$EVENTS")"
done

if ((failures > 0)); then
  echo "test-test: $failures failed"
  exit 1
fi
echo "test-test: 20 cases passed"

# kiv_library(NAME SOURCES ... [DEPS ...] [HEADER_ONLY])
#   One library per component, linking only what it uses. The include root is src/.
function(kiv_library name)
  cmake_parse_arguments(ARG "HEADER_ONLY" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_HEADER_ONLY OR NOT ARG_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    if(NOT KIV_SCOPE STREQUAL "all")
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endfunction()

# kiv_test_group reads the test sources with cmake/test_grouping.py.
find_program(KIV_PYTHON python3 REQUIRED)

# A test source reads most of the headers of the code it tests and instantiates their templates:
# g++ needs 460 MB on average over a sample, 760 MB for the heaviest, and by default collects its garbage each time its
# heap has grown by 100 % since the last collection, each collection a walk of the whole heap.
# The test sources' compiles collect at a growth of 400 % instead: 9 % less processor time over
# 40 test sources of four folders, for an eighth more memory at the peak (docs/testing.md). The
# code compiled is the same (only the debug information's producer line names the setting); the
# libraries' sources, lighter, keep g++'s default.
set(KIV_TEST_COMPILER_MEMORY "")
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(KIV_TEST_COMPILER_MEMORY --param=ggc-min-expand=400)
endif()

# kiv_test(NAME SOURCES ... DEPS ... [LABELS ...] [CONCURRENCY] [RELEASE] [TIMEOUT seconds] [COST seconds]
#          [LOCK resource])
#   A GoogleTest executable beside the code it tests, registered with CTest case by case.
#   CONCURRENCY marks tests that the ThreadSanitizer build runs too (it selects them by scope).
#   RELEASE marks tests that the optimised build (bench scope) runs too: end-to-end runs whose
#   full size only an optimised build can move in reasonable time.
#   LABELS is one label: unit (the default), integration or e2e. (CMake 3.25's test discovery
#   splits a list-valued property, so a test carries a single label.)
#   COST is about how long the executable's slowest test takes in the debug build: ctest starts
#   the costliest tests first, so a long one does not start last and hold the run up alone. ctest
#   measures every test's cost on its first run (Testing/Temporary/CTestCostData.txt), so this
#   matters only to a fresh build tree, as CI's is.
#
#   The tests of one folder that share their label, CONCURRENCY, RELEASE, TIMEOUT, COST and LOCK
#   are built into one executable,
#   <folder>_<label>[_concurrency][_release][_t<timeout>][_cost<cost>][_<lock>]_tests
#   (kiv_p2p_ruri_unit_tests, say): a sanitized test executable carries hundreds of megabytes of
#   the libraries' code, so linking one per folder instead of one per file saves most of the
#   link steps and of the build tree. ctest still runs each case on its own, under the same name
#   as before. The grouping is settled at the end of the folder's CMakeLists.txt (kiv_test_group),
#   once whatever the folder adds to its tests is known: a test keeps its own executable when it
#   has compile definitions, link options or build dependencies of its own, or a source that
#   reaches every case of the process it runs in or clashes with another test's (a main, a global
#   test environment, sanitizer defaults, its own executable run again...: cmake/test_grouping.py
#   lists them). The sources are read at configure time: code of that kind added to a test
#   source takes effect from the next configure (a fresh build tree, as CI's). NAME stays a
#   target in either case: the executable of that one test's sources, built only on request
#   (--target NAME), and building it builds the folder's executable as well, so ctest has the case.
function(kiv_test name)
  cmake_parse_arguments(ARG "CONCURRENCY;RELEASE" "TIMEOUT;COST;LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(KIV_SCOPE STREQUAL "all")
  elseif(KIV_SCOPE STREQUAL "concurrency" AND ARG_CONCURRENCY)
  elseif(KIV_SCOPE STREQUAL "bench" AND ARG_RELEASE)
  else()
    return()
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    message(FATAL_ERROR "kiv_test(${name}): give one label, not ${ARG_LABELS}")
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  _kiv_test_executable(${name} "${ARG_SOURCES}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # What decides the grouping, and what the folder may add later, as it stands now.
  set(group_key "${ARG_LABELS}")
  if(ARG_CONCURRENCY)
    string(APPEND group_key "_concurrency")
  endif()
  if(ARG_RELEASE)
    string(APPEND group_key "_release")
  endif()
  if(NOT ARG_TIMEOUT EQUAL 120)
    string(APPEND group_key "_t${ARG_TIMEOUT}")
  endif()
  if(ARG_COST)
    string(APPEND group_key "_cost${ARG_COST}")
  endif()
  if(ARG_LOCK)
    string(TOLOWER "${ARG_LOCK}" lock)
    string(MAKE_C_IDENTIFIER "${lock}" lock)
    string(APPEND group_key "_${lock}")
  endif()
  set_target_properties(${name} PROPERTIES
    KIV_TEST_GROUP_KEY "${group_key}"
    KIV_TEST_LABEL "${ARG_LABELS}"
    KIV_TEST_TIMEOUT "${ARG_TIMEOUT}"
    KIV_TEST_COST "${ARG_COST}"
    KIV_TEST_LOCK "${ARG_LOCK}")
  _kiv_test_own_settings(${name} settings)
  set_target_properties(${name} PROPERTIES KIV_TEST_SETTINGS "${settings}")
  set_property(DIRECTORY APPEND PROPERTY KIV_DIRECTORY_TESTS ${name})
  get_property(scheduled DIRECTORY PROPERTY KIV_TEST_GROUP_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY KIV_TEST_GROUP_SCHEDULED ON)
    cmake_language(DEFER CALL kiv_test_group)
  endif()
  get_property(scheduled GLOBAL PROPERTY KIV_TEST_GROUP_CHECK_SCHEDULED)
  if(NOT scheduled)
    set_property(GLOBAL PROPERTY KIV_TEST_GROUP_CHECK_SCHEDULED ON)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _kiv_test_group_check)
  endif()
  set_property(GLOBAL APPEND PROPERTY KIV_TEST_TARGETS ${name})
endfunction()

# What every test executable gets, a test's own or a folder's: gtest, the link, the precompiled
# header.
function(_kiv_test_executable name sources)
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  if(kiv_unity_tests_on)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
  else()
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  endif()
  # Test executables link with lld, position-dependent: a sanitized test pulls in hundreds of
  # megabytes of the libraries' code and static data, which GNU ld links several times slower,
  # and a position-dependent executable has no relative relocations to write or pack. The code
  # under test is compiled as the programs' is; only the executable's load address is fixed.
  # The release scope's end-to-end tests copy themselves into packages as their programs, which
  # the package's rule wants position independent: there the tests link as the programs do.
  set_target_properties(${name} PROPERTIES KIV_TEST ON)
  if(NOT KIV_SCOPE STREQUAL "bench")
    target_link_options(${name} PRIVATE -fuse-ld=lld -no-pie)
  endif()
  # The test sources read gtest and gmock from the one precompiled header (kiv_test_pch), not each
  # from the headers; any other source of the executable compiles as it would elsewhere.
  # Every test source compiles with -pthread (_REENTRANT defined), as the header is made with it;
  # most have it already from the libraries they use.
  target_compile_options(${name} PRIVATE -pthread ${KIV_TEST_COMPILER_MEMORY})
  if(TARGET kiv_test_pch)
    target_precompile_headers(${name} REUSE_FROM kiv_test_pch)
    foreach(source IN LISTS sources)
      if(NOT source MATCHES "_test\\.cc$")
        # Nor batched with the test sources: the naming check reads it from its own compile.
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON
                                    SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
endfunction()

# The settings of a test's target that a folder may add to after kiv_test, one string: a test
# whose string has changed by the end of the folder keeps its own executable.
function(_kiv_test_own_settings name out)
  set(text "")
  foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES
                   LINK_OPTIONS LINK_DIRECTORIES MANUALLY_ADDED_DEPENDENCIES PRECOMPILE_HEADERS
                   PRECOMPILE_HEADERS_REUSE_FROM RUNTIME_OUTPUT_DIRECTORY OUTPUT_NAME
                   POSITION_INDEPENDENT_CODE CXX_STANDARD)
    get_target_property(value ${name} ${property})
    string(APPEND text "${property}=${value}|")
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# A test target's sources, as absolute paths.
function(_kiv_test_sources name out)
  get_target_property(sources ${name} SOURCES)
  get_target_property(source_dir ${name} SOURCE_DIR)
  set(paths "")
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    list(APPEND paths "${source}")
  endforeach()
  set(${out} "${paths}" PARENT_SCOPE)
endfunction()

# kiv_test_group(): run at the end of each folder that declares tests (kiv_test defers it). Builds
# one executable for each set of the folder's tests that share their properties and may share a
# process (see kiv_test), and registers every test's cases with ctest from the executable that
# holds them.
function(kiv_test_group)
  get_property(tests DIRECTORY PROPERTY KIV_DIRECTORY_TESTS)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(MAKE_C_IDENTIFIER "kiv_${folder}" prefix)
  string(REGEX REPLACE "__+" "_" prefix "${prefix}")
  set(keys "")
  set(alone "")
  # The tests whose settings are as kiv_test left them; cmake/test_grouping.py reads their sources
  # for what keeps a test apart.
  set(candidates "")
  set(listing "")
  foreach(test IN LISTS tests)
    get_target_property(declared ${test} KIV_TEST_SETTINGS)
    _kiv_test_own_settings(${test} now)
    if(NOT declared STREQUAL now)
      list(APPEND alone ${test})
      continue()
    endif()
    # A library that changes the whole process (it replaces the allocator, say) keeps its tests
    # apart from the folder's others, which would all run under it: they share an executable of
    # their own.
    get_target_property(test_links ${test} LINK_LIBRARIES)
    set(process_wide OFF)
    foreach(lib IN LISTS test_links)
      if(TARGET ${lib})
        get_target_property(wide ${lib} KIV_PROCESS_WIDE)
        if(wide)
          set(process_wide ON)
        endif()
      endif()
    endforeach()
    if(process_wide)
      get_target_property(key ${test} KIV_TEST_GROUP_KEY)
      if(NOT key MATCHES "_wide$")
        set_target_properties(${test} PROPERTIES KIV_TEST_GROUP_KEY "${key}_wide")
      endif()
    endif()
    list(APPEND candidates ${test})
    get_target_property(key ${test} KIV_TEST_GROUP_KEY)
    list(APPEND candidates_${key} ${test})
  endforeach()
  # Only a set of two tests or more can share an executable, so only theirs are read (a Python
  # start for each folder was most of the configure's time, and most folders have no such set).
  foreach(test IN LISTS candidates)
    get_target_property(key ${test} KIV_TEST_GROUP_KEY)
    list(LENGTH candidates_${key} count)
    if(count LESS 2)
      continue()
    endif()
    _kiv_test_sources(${test} sources)
    string(APPEND listing "${test}\t${key}\t${sources}\n")
  endforeach()
  set(own_process "")
  if(listing)
    set(listing_file "${CMAKE_CURRENT_BINARY_DIR}/kiv_test_grouping.txt")
    file(WRITE "${listing_file}" "${listing}")
    execute_process(COMMAND "${KIV_PYTHON}" "${PROJECT_SOURCE_DIR}/cmake/test_grouping.py" "${listing_file}"
      OUTPUT_VARIABLE kept RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "cmake/test_grouping.py failed on ${listing_file}")
    endif()
    string(REGEX MATCHALL "[^\n]+" kept "${kept}")
    foreach(line IN LISTS kept)
      string(REGEX REPLACE "\t.*" "" test "${line}")
      list(APPEND own_process ${test})
    endforeach()
  endif()
  foreach(test IN LISTS candidates)
    if(test IN_LIST own_process)
      list(APPEND alone ${test})
      continue()
    endif()
    get_target_property(key ${test} KIV_TEST_GROUP_KEY)
    list(APPEND keys "${key}")
    list(APPEND members_${key} ${test})
  endforeach()
  list(REMOVE_DUPLICATES keys)
  foreach(key IN LISTS keys)
    list(LENGTH members_${key} count)
    if(count LESS 2)
      list(APPEND alone ${members_${key}})
      continue()
    endif()
    set(group "${prefix}_${key}_tests")
    set(sources "")
    set(links "")
    foreach(test IN LISTS members_${key})
      _kiv_test_sources(${test} test_sources)
      list(APPEND sources ${test_sources})
      get_target_property(test_links ${test} LINK_LIBRARIES)
      list(APPEND links ${test_links})
      # The one test's executable stays a target for a build on request; building it builds the
      # folder's executable too, which ctest runs.
      set_target_properties(${test} PROPERTIES EXCLUDE_FROM_ALL ON EXPORT_COMPILE_COMMANDS OFF
        KIV_TEST_GROUP ${group})
      add_dependencies(${test} ${group})
      _kiv_test_own_settings(${test} settings)
      set_target_properties(${test} PROPERTIES KIV_TEST_SETTINGS "${settings}")
      set_property(GLOBAL APPEND PROPERTY KIV_TEST_GROUPED ${test})
    endforeach()
    list(REMOVE_DUPLICATES sources)
    list(REMOVE_DUPLICATES links)
    add_executable(${group} ${sources})
    _kiv_test_executable(${group} "${sources}")
    target_link_libraries(${group} PRIVATE ${links})
    list(GET members_${key} 0 first)
    get_target_property(label ${first} KIV_TEST_LABEL)
    get_target_property(timeout ${first} KIV_TEST_TIMEOUT)
    get_target_property(cost ${first} KIV_TEST_COST)
    get_target_property(lock ${first} KIV_TEST_LOCK)
    _kiv_test_discover(${group} "${label}" "${timeout}" "${cost}" "${lock}")
  endforeach()
  foreach(test IN LISTS alone)
    get_target_property(label ${test} KIV_TEST_LABEL)
    get_target_property(timeout ${test} KIV_TEST_TIMEOUT)
    get_target_property(cost ${test} KIV_TEST_COST)
    get_target_property(lock ${test} KIV_TEST_LOCK)
    _kiv_test_discover(${test} "${label}" "${timeout}" "${cost}" "${lock}")
  endforeach()
endfunction()

# At the end of the whole configure: a grouped test that a later folder gave settings of its own
# (after its folder's grouping) would be built without them; it stops the configure instead.
function(_kiv_test_group_check)
  get_property(tests GLOBAL PROPERTY KIV_TEST_GROUPED)
  foreach(test IN LISTS tests)
    get_target_property(grouped ${test} KIV_TEST_SETTINGS)
    _kiv_test_own_settings(${test} now)
    if(NOT grouped STREQUAL now)
      get_target_property(group ${test} KIV_TEST_GROUP)
      message(FATAL_ERROR "${test} was built into ${group} at the end of its folder, and was given "
        "settings of its own after that: give them in the folder that declares it")
    endif()
  endforeach()
endfunction()

# Registers an executable's cases with ctest, each with the properties of the tests it holds.
function(_kiv_test_discover target label timeout cost lock)
  set(cost_property "")
  if(cost)
    set(cost_property COST ${cost})
  endif()
  # LOCK names a resource the executable's cases hold one at a time (a fixed port of a build
  # setting, say): ctest runs no two cases of the same lock at once.
  set(lock_property "")
  if(lock)
    set(lock_property RESOURCE_LOCK ${lock})
  endif()
  # Under ThreadSanitizer every test, and every program it starts, reads the one suppressions
  # file (cmake/tsan_suppressions.txt) through its environment.
  set(environment "")
  if(KIV_SANITIZE STREQUAL "thread")
    set(environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.txt")
  endif()
  # The tests are listed when the executable is linked, in parallel within the build, rather than
  # one executable after another when ctest starts.
  gtest_discover_tests(${target}
    DISCOVERY_MODE POST_BUILD
    PROPERTIES LABELS "${label}" TIMEOUT ${timeout} ${cost_property} ${lock_property} ${environment}
    DISCOVERY_TIMEOUT 60)
endfunction()

# kiv_test_pch(): the object library whose precompiled header (gtest and gmock) every kiv_test
# executable of an unoptimised build reuses. (Read from a precompiled header, the standard
# library's headers lose their system-header standing, and an optimised build then warns inside
# them: g++ 12's -Warray-bounds on inlined string copies.) Its flags are the test sources' own
# (the build's, and gtest's), as a precompiled header serves only a compile with the flags it was
# made with.
function(kiv_test_pch)
  add_library(kiv_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_pch.cc)
  target_link_libraries(kiv_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_compile_options(kiv_test_pch PRIVATE -pthread ${KIV_TEST_COMPILER_MEMORY})
  target_precompile_headers(kiv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
endfunction()

# kiv_fuzz(NAME SOURCES ... DEPS ...)
#   A libFuzzer target, built only in the fuzz scope (clang). fuzz/corpus/NAME seeds it when present.
function(kiv_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KIV_SCOPE STREQUAL "fuzz")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # Wherever a target is declared, its binary lands in <build>/fuzz, where scripts/run-fuzz looks.
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY KIV_FUZZ_TARGETS ${name})
endfunction()

# kiv_bench(NAME SOURCES ... DEPS ...)
function(kiv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT (KIV_BENCH OR KIV_SCOPE STREQUAL "bench"))
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()

# kiv_package_member(TARGET): a program that goes into an installed package, whose members have
# a size limit. Sanitized builds carry large debug sections; they are written compressed, which
# the sanitizers' symbolizer and the debugger read as they are.
function(kiv_package_member name)
  target_link_options(${name} PRIVATE "-Wl,--compress-debug-sections=zlib")
endfunction()

# kiv_program(NAME SOURCES ... DEPS ...): one program entry under src/cmd/NAME.
function(kiv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KIV_SCOPE STREQUAL "all")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  kiv_package_member(${name})
endfunction()

# kiv_optimised_check(NAME TARGETS ... [SOURCES ... DEPS ...]): in the release build (bench scope),
# the given libraries' own sources (and SOURCES, which use DEPS) compiled once more at -O2, the optimisation of the dev
# preset that scripts/run-host and scripts/run-host-manager build the programs with, as an object
# library of the build's default target that nothing links, with the optimiser-driven warnings the
# release build turns off at -O3 (cmake/KivWarnings.cmake) on again, as the dev preset has them.
# g++ gives some warnings at one level only (GCC 12's false -Wrestrict in a one-character string
# assignment appears at -O2, not at -O3), and no other CI build compiles the programs' sources at
# -O2 with them. Generated sources (embedded files) are left out.
function(kiv_optimised_check name)
  cmake_parse_arguments(ARG "" "" "TARGETS;SOURCES;DEPS" ${ARGN})
  if(NOT KIV_SCOPE STREQUAL "bench")
    return()
  endif()
  set(sources ${ARG_SOURCES})
  foreach(target IN LISTS ARG_TARGETS)
    get_target_property(target_sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    foreach(source IN LISTS target_sources)
      if(NOT IS_ABSOLUTE "${source}")
        set(source "${source_dir}/${source}")
      endif()
      get_source_file_property(generated "${source}" TARGET_DIRECTORY ${target} GENERATED)
      if(NOT generated)
        list(APPEND sources "${source}")
      endif()
    endforeach()
  endforeach()
  add_library(${name} OBJECT ${sources})
  # What each library links, linked directly, as its sources include it (scripts/check-includes).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  # (A folder's own imported targets are not seen here; their include folders come with the
  # libraries' below.)
  foreach(target IN LISTS ARG_TARGETS)
    target_link_libraries(${name} PRIVATE ${target})
    get_target_property(target_deps ${target} LINK_LIBRARIES)
    foreach(dep IN LISTS target_deps)
      if(TARGET ${dep})
        target_link_libraries(${name} PRIVATE ${dep})
      endif()
    endforeach()
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>)
    target_compile_definitions(${name} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  endforeach()
  target_compile_options(${name} PRIVATE -O2 -Wmaybe-uninitialized -Wrestrict -Wstringop-overread)
endfunction()

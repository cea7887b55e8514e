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
  # Under ThreadSanitizer every test, and every program it starts, reads the one suppressions
  # file (cmake/tsan_suppressions.txt) through its environment.
  set(cost "")
  if(ARG_COST)
    set(cost COST ${ARG_COST})
  endif()
  # LOCK names a resource the executable's cases hold one at a time (a fixed port of a build
  # setting, say): ctest runs no two cases of the same lock at once.
  set(lock "")
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  set(environment "")
  if(KIV_SANITIZE STREQUAL "thread")
    set(environment ENVIRONMENT "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/cmake/tsan_suppressions.txt")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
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
  target_compile_options(${name} PRIVATE -pthread)
  if(TARGET kiv_test_pch)
    target_precompile_headers(${name} REUSE_FROM kiv_test_pch)
    foreach(source IN LISTS ARG_SOURCES)
      if(NOT source MATCHES "_test\\.cc$")
        set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
  # The tests are listed when the executable is linked, in parallel within the build, rather than
  # one executable after another when ctest starts.
  gtest_discover_tests(${name}
    DISCOVERY_MODE POST_BUILD
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT} ${cost} ${lock} ${environment}
    DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY KIV_TEST_TARGETS ${name})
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
  target_compile_options(kiv_test_pch PRIVATE -pthread)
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

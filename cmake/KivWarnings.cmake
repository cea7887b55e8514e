add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)

# Inline functions (the standard library's templates among them) stay inside the program or test
# that has them: offered to the libraries it loads, they had the web engine's own calls bound to
# this tree's copies (shared_ptr's control block, from JavaScriptCore), and in the sanitized build
# those copies' checks stopped the program on the engine's objects ("invalid vptr" when the
# engine's JavaScript machine was destroyed). No library of the tree is a shared object, so no
# inline function of ours is compared by address across objects.
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fvisibility-inlines-hidden>)

if(KIV_SANITIZE)
  add_compile_options(-fsanitize=${KIV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KIV_SANITIZE})
  # Checks left out of the sanitized build. g++ keeps a static record per check site, outside the
  # inline functions' COMDAT groups, so every translation unit carries its own copy for every
  # template it instantiates: the null and alignment checks of each member access made three
  # quarters of a test executable's static data, and the debug tree outgrew the disk. A null
  # dereference still stops the test under AddressSanitizer.
  set(KIV_SANITIZE_EXCEPT "" CACHE STRING "Sanitizer checks left out of KIV_SANITIZE")
  if(KIV_SANITIZE_EXCEPT)
    add_compile_options(-fno-sanitize=${KIV_SANITIZE_EXCEPT})
    add_link_options(-fno-sanitize=${KIV_SANITIZE_EXCEPT})
  endif()
  # Every executable's debug sections are written compressed, which the sanitizers' symbolizer and
  # the debugger read as they are.
  add_link_options(LINKER:--compress-debug-sections=zlib)
endif()

# Static libraries as thin archives: each names its members' object files instead of holding a
# second copy of them.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qc --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> q --thin <TARGET> <LINK_FLAGS> <OBJECTS>")
endforeach()

# Packed relative relocations for the programs (the sanitizers' static data makes the plain ones a
# third of each program). The test executables link position-dependent (kiv_test), with none.
option(KIV_PACK_RELATIVE_RELOCS "Link programs with packed relative relocations" OFF)
if(KIV_PACK_RELATIVE_RELOCS)
  add_link_options("$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:KIV_TEST>>>>:LINKER:-z,pack-relative-relocs>")
endif()

if(KIV_SANITIZE STREQUAL "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's scheduler orders its handler queue with std::atomic_thread_fence, which g++ reports at
  # every use under ThreadSanitizer (-Wtsan); the warning concerns the library, not our code.
  add_compile_options(-Wno-tsan)
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Lock-order checks and other debug-only assertions.
  add_compile_definitions(KIV_DEBUG_CHECKS=1)
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND (CMAKE_BUILD_TYPE STREQUAL "Release" OR
   (CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo" AND NOT KIV_SANITIZE)))
  # g++ 12 at -O2 and -O3 reports uninitialized reads inside std::optional's and std::shared_ptr's
  # own code (moving an optional<Error> out of a queue, say) and overlapping copies inside
  # std::string's, after inlining, where none can happen (known false positives of its
  # optimiser-driven warnings), and a memcmp bound past any object's size inside std::vector's
  # ordering, on a length it cannot see is never negative. The optimised builds without
  # sanitizers (release, and dev, which scripts/run-host and scripts/kiv-connect build) leave them
  # out; the ThreadSanitizer build at -O2 keeps them.
  add_compile_options(-Wno-maybe-uninitialized -Wno-restrict -Wno-stringop-overread)
endif()

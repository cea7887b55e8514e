# Target helpers that folders other than their component's own call.

# kiv_test_uses_fake_service(TARGET): a test that runs the service manager stand-in's fake service
# program (src/platform/service): built before it, its path as KIV_FAKE_SERVICE.
function(kiv_test_uses_fake_service target)
  if(TARGET ${target})
    add_dependencies(${target} kiv_platform_service_fakeservice)
    target_compile_definitions(${target} PRIVATE KIV_FAKE_SERVICE="$<TARGET_FILE:kiv_platform_service_fakeservice>")
  endif()
endfunction()

# kiv_publisher_pins(NAME PINS_FILE): an object library NAME of pins.cc compiled with the pins
# that PINS_FILE (a pins.cmake of scripts/dev-signing) sets. A program linking it is pinned to
# that hierarchy instead of the build's settings; the file's values are read, never put into
# this build's cache.
function(kiv_publisher_pins name pins_file)
  file(STRINGS "${pins_file}" lines REGEX "^set\\(KIV_PUBLISHER_")
  set(defs)
  foreach(line IN LISTS lines)
    if(line MATCHES "^set\\((KIV_PUBLISHER_[A-Z0-9_]+) \"([^\"]*)\"")
      list(APPEND defs "${CMAKE_MATCH_1}=\"${CMAKE_MATCH_2}\"")
    endif()
  endforeach()
  list(LENGTH defs count)
  if(NOT count EQUAL 5)
    message(FATAL_ERROR "${pins_file} does not set the five KIV_PUBLISHER_* pins")
  endif()
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/src/host/custody/pins.cc)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE kiv_platform_authenticode)
  target_compile_definitions(${name} PRIVATE ${defs})
endfunction()

add_compile_options(-Wall -Wextra -Werror -Wno-missing-field-initializers)

if(KIV_SANITIZE)
  add_compile_options(-fsanitize=${KIV_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KIV_SANITIZE})
endif()

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  # Lock-order checks and other debug-only assertions.
  add_compile_definitions(KIV_DEBUG_CHECKS=1)
endif()

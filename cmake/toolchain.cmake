# Fast rebuilds: ccache and mold when the machine has them.
find_program(LUMVEX_CCACHE ccache)
if(LUMVEX_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${LUMVEX_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${LUMVEX_CCACHE})
endif()
find_program(LUMVEX_MOLD mold)
if(LUMVEX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Line tables only (1) keep backtraces readable and compile a fifth faster than full
# debug information; CI builds this way.
set(LUMVEX_DEBUG_LEVEL "" CACHE STRING "Debug information level for RelWithDebInfo (1, 2 or 3; empty: -g)")
if(LUMVEX_DEBUG_LEVEL MATCHES "^[0-3]$")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g${LUMVEX_DEBUG_LEVEL}\\2" CMAKE_CXX_FLAGS_RELWITHDEBINFO "${CMAKE_CXX_FLAGS_RELWITHDEBINFO}")
  string(REGEX REPLACE "(^| )-g( |$)" "\\1-g${LUMVEX_DEBUG_LEVEL}\\2" CMAKE_C_FLAGS_RELWITHDEBINFO "${CMAKE_C_FLAGS_RELWITHDEBINFO}")
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# g++ 12 at -O2 mistakes Asio's recycled coroutine-frame allocation for a mismatched delete.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-mismatched-new-delete)
endif()
if(LUMVEX_WERROR)
  add_compile_options(-Werror)
endif()
if(LUMVEX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
# Asio: coroutines, no deprecated interfaces, no separate compilation quirks.
add_compile_definitions(BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE)

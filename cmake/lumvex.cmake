# lumvex_module(NAME <target> DEPS <libs...>): a static library from src/*.cpp with
# include/ as its public header root, plus a GoogleTest binary from tests/*.cpp.
function(lumvex_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${M_NAME} STATIC ${srcs})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  add_library(lumvex::${M_NAME} ALIAS ${M_NAME})
  if(LUMVEX_BUILD_TESTS AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tsrcs)
      add_executable(${M_NAME}_tests ${tsrcs})
      if(LUMVEX_SANITIZE)
        target_sources(${M_NAME}_tests PRIVATE ${CMAKE_SOURCE_DIR}/cmake/lsan_suppressions.cpp)
      endif()
      target_include_directories(${M_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
      target_link_libraries(${M_NAME}_tests PRIVATE ${M_NAME} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
      gtest_discover_tests(${M_NAME}_tests
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        PROPERTIES ENVIRONMENT "AWS_EC2_METADATA_DISABLED=true")
      # Fixtures find their files through the source root.
      target_compile_definitions(${M_NAME}_tests PRIVATE LUMVEX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    endif()
  endif()
endfunction()

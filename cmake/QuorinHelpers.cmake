# Warnings go on every target that instantiates the library's templates,
# since nearly all of its code is compiled there.
function(quorin_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wnon-virtual-dtor -Wshadow)
  if(QUORIN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A demonstration program built from demos/<name>.cpp.
function(quorin_add_demo name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE quorin_in_tree)
  quorin_warnings(${name})
endfunction()

# A GoogleTest suite built from tests/<name>.cpp, registered with CTest.
# Extra arguments are further sources.
function(quorin_add_test name)
  add_executable(${name} ${name}.cpp ${ARGN})
  target_link_libraries(${name} PRIVATE quorin_in_tree GTest::gtest GTest::gtest_main)
  quorin_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# A Google Benchmark program built from bench/<name>.cpp.
function(quorin_add_benchmark name)
  add_executable(${name} ${name}.cpp)
  target_link_libraries(${name} PRIVATE quorin_in_tree benchmark::benchmark)
  quorin_warnings(${name})
endfunction()

# Every header matched by the GLOBS patterns must compile on its own, included
# as a consumer includes it (<quorin/PREFIX + its path below this folder>):
# one generated source per header, in the object library `target`, linked
# with LINK and built with the tests.
function(quorin_standalone_headers target prefix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "GLOBS;LINK")
  file(GLOB headers CONFIGURE_DEPENDS ${arg_GLOBS})
  set(sources "")
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH relative ${CMAKE_CURRENT_SOURCE_DIR} ${header})
    string(REPLACE "/" "_" stem ${relative})
    set(source ${CMAKE_CURRENT_BINARY_DIR}/standalone/${stem}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include <quorin/${prefix}${relative}>\n")
    list(APPEND sources ${source})
  endforeach()
  add_library(${target} OBJECT ${sources})
  target_link_libraries(${target} PRIVATE ${arg_LINK})
  quorin_warnings(${target})
  if(NOT QUORIN_BUILD_TESTS)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

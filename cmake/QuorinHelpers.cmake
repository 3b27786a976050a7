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

# Shared helpers for the components' CMakeLists.

# Warnings for the project's own code (generated code gets none of these).
function(tarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror=return-type)
endfunction()

# tarn_test(NAME name SOURCES a.cpp b.cpp LIBS lib...)
# One GoogleTest executable whose cases CTest lists one by one; nothing without BUILD_TESTING.
function(tarn_test)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tarn_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TARN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# tarn_fuzz_target(NAME name SOURCES a.cpp LIBS lib...)
# One libFuzzer executable (-fsanitize=fuzzer,address,undefined); nothing without TARN_FUZZ.
function(tarn_fuzz_target)
  if(NOT TARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tarn_warnings(${T_NAME})
  target_compile_options(${T_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${T_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS})
endfunction()

# Shared helpers for the components' CMakeLists.

# Warnings for the project's own code (generated code gets none of these); with TARN_WERROR
# every one of them fails the build.
option(TARN_WERROR "Treat warnings of the project's own code as errors" OFF)
function(tarn_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wimplicit-fallthrough
                                           -Wnon-virtual-dtor -Werror=return-type)
  if(TARN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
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
  # Each case carries its executable's name as label, so a run can pick suites (ctest -L).
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "TARN_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
                                  LABELS ${T_NAME})
endfunction()

# ---- Fuzzing (TARN_FUZZ) ----------------------------------------------------------------------
# With TARN_FUZZ every library is compiled for libFuzzer (-fsanitize=fuzzer-no-link plus
# AddressSanitizer and UBSan, set in the top-level CMakeLists) and each fuzz target is linked
# with libFuzzer's main. `tarn-fuzz` builds them all; fuzz-targets.txt in the build folder lists
# them for scripts/fuzz, one per line: name, executable, seed corpus folder, dictionary (or "-"),
# separated by tabs.
if(TARN_FUZZ)
  add_custom_target(tarn-fuzz)
endif()

# tarn_fuzz_target(NAME name SOURCES a.cpp ... LIBS lib... CORPUS dir [DICT file])
# One libFuzzer executable beside the code it exercises; CORPUS (and DICT) are relative to the
# calling folder. Nothing without TARN_FUZZ.
function(tarn_fuzz_target)
  if(NOT TARN_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME OR NOT F_SOURCES OR NOT F_CORPUS)
    message(FATAL_ERROR "tarn_fuzz_target needs NAME, SOURCES and CORPUS")
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  tarn_warnings(${F_NAME})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  add_dependencies(tarn-fuzz ${F_NAME})
  cmake_path(ABSOLUTE_PATH F_CORPUS BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(dict "-")
  if(F_DICT)
    cmake_path(ABSOLUTE_PATH F_DICT BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE dict)
  endif()
  set_property(GLOBAL APPEND PROPERTY TARN_FUZZ_TARGETS
               "${F_NAME}\t$<TARGET_FILE:${F_NAME}>\t${F_CORPUS}\t${dict}")
endfunction()

# Writes fuzz-targets.txt; called once at the end of the top-level CMakeLists.
function(tarn_fuzz_manifest)
  if(NOT TARN_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY TARN_FUZZ_TARGETS)
  list(JOIN targets "\n" lines)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${lines}\n")
endfunction()

# ---- Layout check ------------------------------------------------------------------------------
# layout-links.txt in the build folder lists, for scripts/check-layout, the components in the
# order they are added and every target of each (its own subfolders included) with the libraries
# it links, as CMake holds them before generation:
#   component <TAB> NAME
#   target <TAB> COMPONENT <TAB> TARGET <TAB> library|executable <TAB> test-support|- <TAB> LIB;...
# A library marked with tarn_test_support() serves tests only (a fixture, shared test helpers):
# like tests and benchmarks it may use every component above its own, not only those its
# component may use.
function(tarn_test_support)
  set_target_properties(${ARGN} PROPERTIES TARN_TEST_SUPPORT ON)
endfunction()

function(tarn_layout_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tarn_layout_targets(${subdir} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# tarn_layout_manifest(COMPONENT...): writes layout-links.txt; called once at the end of the
# top-level CMakeLists with the list of components.
function(tarn_layout_manifest)
  set(lines "")
  foreach(component IN LISTS ARGN)
    string(APPEND lines "component\t${component}\n")
    tarn_layout_targets(${CMAKE_CURRENT_SOURCE_DIR}/${component} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "UTILITY")
        continue()
      endif()
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${target} LINK_LIBRARIES)
        if(NOT links)
          set(links "")
        endif()
      endif()
      get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
      if(interface_links)
        list(APPEND links ${interface_links})
      endif()
      # $<LINK_ONLY:x> (a static library's private dependency) names x as well.
      list(TRANSFORM links REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1")
      list(REMOVE_DUPLICATES links)
      set(kind library)
      if(type STREQUAL "EXECUTABLE")
        set(kind executable)
      endif()
      get_target_property(test_support ${target} TARN_TEST_SUPPORT)
      if(test_support)
        set(test_support test-support)
      else()
        set(test_support -)
      endif()
      string(APPEND lines "target\t${component}\t${target}\t${kind}\t${test_support}\t${links}\n")
    endforeach()
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/layout-links.txt "${lines}")
endfunction()

# velk_package(NAME [DEPS dep...] [TEST_DEPS dep...])
#
# Declares the static library velk_<NAME> from every *.cc of the calling folder
# except *_test.cc, and, when tests are on, one GoogleTest program
# velk_<NAME>_test from the *_test.cc files. Include paths are rooted at
# internal/, so code includes "base/json.h", "config/settings.h", ...
set(VELK_WARNINGS -Wall -Wextra -Werror)
# clang checks the lock contracts written with base/mutex.h's annotations
# (GUARDED_BY, REQUIRES, ...); g++ has no such analysis and ignores them.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND VELK_WARNINGS -Wthread-safety)
  # A build that compiled with the analysis silently off would check nothing:
  # a write to a guarded field without its lock must not compile.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS "-std=c++20 -Wthread-safety -Werror")
  set(CMAKE_REQUIRED_INCLUDES ${CMAKE_SOURCE_DIR}/internal)
  check_cxx_source_compiles([[
#include "base/mutex.h"
struct S { base::Mutex mu; int n GUARDED_BY(mu) = 0; void f() { n++; } };
int main() { S s; s.f(); }
]] VELK_UNGUARDED_WRITE_COMPILES)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_INCLUDES)
  if(VELK_UNGUARDED_WRITE_COMPILES)
    message(FATAL_ERROR "clang's -Wthread-safety does not check base/mutex.h's annotations")
  endif()
endif()
# At -O3 g++ 12 reports std::string code inlined from libstdc++ as
# overlapping copies (-Wrestrict, GCC bug 105329) and as read before it is
# set (-Wmaybe-uninitialized) where neither can happen. In the Release build
# these two stay warnings; the other builds, which run the same analyses at
# -O2, still stop on them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND VELK_WARNINGS $<$<CONFIG:Release>:-Wno-error=restrict> $<$<CONFIG:Release>:-Wno-error=maybe-uninitialized>)
endif()

function(velk_package NAME)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(NOT srcs)
    # A package folder being written has no sources yet; leave it out.
    message(STATUS "package ${NAME}: no sources yet, skipped")
    return()
  endif()
  add_library(velk_${NAME} STATIC ${srcs})
  target_include_directories(velk_${NAME} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
  target_compile_options(velk_${NAME} PRIVATE ${VELK_WARNINGS})
  target_link_libraries(velk_${NAME} PUBLIC ${P_DEPS})
  if(VELK_TESTS AND tests)
    add_executable(velk_${NAME}_test ${tests})
    target_compile_options(velk_${NAME}_test PRIVATE ${VELK_WARNINGS})
    target_compile_definitions(velk_${NAME}_test PRIVATE
      VELK_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELK_BINARY_DIR="${CMAKE_BINARY_DIR}")
    target_link_libraries(velk_${NAME}_test PRIVATE velk_${NAME} ${P_TEST_DEPS}
      velk_testutil GTest::gmock GTest::gtest_main)
    gtest_discover_tests(velk_${NAME}_test DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${NAME})
  endif()
endfunction()

# velk_program(NAME OUTPUT_NAME SOURCES... DEPS ...): a program that lands in
# ${CMAKE_BINARY_DIR}/bin under its user-visible name.
function(velk_program NAME)
  cmake_parse_arguments(P "" "OUTPUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${P_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/internal)
  target_compile_options(${NAME} PRIVATE ${VELK_WARNINGS})
  target_link_libraries(${NAME} PRIVATE ${P_DEPS})
  set_target_properties(${NAME} PROPERTIES OUTPUT_NAME ${P_OUTPUT}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# velk_command(NAME <lib> PROGRAM <program name> [DEPS ...] [TEST_DEPS ...]
#              [TEST_LABEL <label>])
#
# A program folder: every *.cc but main.cc and *_test.cc becomes the library
# <lib> (the program's logic, tested by <lib>_test from the *_test.cc files),
# and main.cc the program itself, which lands in ${CMAKE_BINARY_DIR}/bin.
function(velk_command)
  cmake_parse_arguments(C "" "NAME;PROGRAM;TEST_LABEL" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/main.cc ${tests})

  add_library(${C_NAME} STATIC ${srcs})
  target_include_directories(${C_NAME} PUBLIC ${CMAKE_SOURCE_DIR}/internal ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${C_NAME} PRIVATE ${VELK_WARNINGS})
  target_link_libraries(${C_NAME} PUBLIC ${C_DEPS} Threads::Threads)

  velk_program(${C_PROGRAM} OUTPUT ${C_PROGRAM} SOURCES main.cc DEPS ${C_NAME})

  if(VELK_TESTS AND tests)
    add_executable(${C_NAME}_test ${tests})
    target_compile_options(${C_NAME}_test PRIVATE ${VELK_WARNINGS})
    target_link_libraries(${C_NAME}_test PRIVATE ${C_NAME} ${C_TEST_DEPS} velk_testutil GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${C_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${C_TEST_LABEL})
  endif()
endfunction()

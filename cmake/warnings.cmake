# Project-wide compile flags: a strict warning set, optional sanitizers and
# the constant-time checking switch.
add_compile_options(
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
# The C sources (none yet) get the same set minus the C++-only entries.
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O2/-O3
# (GCC bug 105329); the warning stays on for other compilers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  add_compile_options(-Wno-restrict)
endif()
if(OVRA_WERROR)
  add_compile_options(-Werror)
endif()
if(OVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # The sanitizers' bookkeeping of globals left a test program over a
  # million relocations to apply at each start when linked position
  # independent, most of half a second; ctest starts one for each test.
  add_link_options(-no-pie)
  # The sanitized build is the largest on disk, most of it debug sections:
  # compressed in the objects, they take about a third of the room, and
  # reports still name files and lines. The programs keep them uncompressed:
  # compressing them again at every link made linking a test program about
  # 60% slower for a fifth of its size.
  add_compile_options(-gz)
  # Line tables are all that a sanitizer's report needs to name files and
  # lines; full debug information roughly doubled the build's compile time.
  add_compile_options(-g1)
  # Optimised past -O1, the UndefinedBehaviorSanitizer's checks made each
  # source some two and a half times slower to compile, for code that ran
  # little faster under the sanitizers' own costs. The primitives keep their
  # own -O3.
  add_compile_options(-O1)
endif()
if(OVRA_CT_CHECK)
  add_compile_definitions(OVRA_CT_CHECK=1)
endif()

# Adds a GoogleTest executable and registers its tests with ctest.
# ovra_add_test(NAME name SOURCES ... LIBS ... [LABELS ...])
include(GoogleTest)
function(ovra_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  # The sanitizers instrument a test's own code at any level of optimisation,
  # and the code under test keeps its own; optimising the test sources
  # (GoogleTest's macros, tables of cases) only made the sanitized build
  # about three times slower to compile.
  # In Release the same holds without the sanitizers: the code under test is
  # built at -O3 in its libraries, and the test sources at -O1 compile about
  # a quarter faster than at -O3 with the same warnings as errors.
  if(OVRA_SANITIZE)
    target_compile_options(${T_NAME} PRIVATE -O0)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${T_NAME} PRIVATE -O1)
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE OVRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # GoogleTest's assertion macros trip -Wnull-dereference at -O3.
  target_compile_options(${T_NAME} PRIVATE -Wno-null-dereference)
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 TEST_LIST ${T_NAME}_TESTS)
  ovra_label_tests(${T_NAME}_TESTS "${T_LABELS}")
endfunction()

# Gives every test of the discovered list `list_var` (gtest_discover_tests'
# TEST_LIST) the labels `labels`, all of them: the PROPERTIES of
# gtest_discover_tests flatten a list, so that only its first entry became a
# label. Tests labelled "e2e" (against a server, seconds each) also get a
# cost, so that a parallel ctest starts them first rather than leaving the
# longest for last.
function(ovra_label_tests list_var labels)
  if(NOT labels)
    return()
  endif()
  set(cost 0)
  if("e2e" IN_LIST labels)
    set(cost 100)
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${list_var}_labels.cmake")
  file(WRITE "${file}"
       "if(${list_var})\n  set_tests_properties(\${${list_var}} PROPERTIES LABELS \"${labels}\" COST ${cost})\nendif()\n")
  # After the include file of the discovery, which defines the list.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

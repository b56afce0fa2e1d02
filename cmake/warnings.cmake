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
  # The sanitized build is the largest on disk, most of it debug sections:
  # compressed, they take about a third of the room, and reports still name
  # files and lines.
  add_compile_options(-gz)
  add_link_options(-gz)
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
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} nlohmann_json::nlohmann_json GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE OVRA_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
  # GoogleTest's assertion macros trip -Wnull-dereference at -O3.
  target_compile_options(${T_NAME} PRIVATE -Wno-null-dereference)
  if(T_LABELS)
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

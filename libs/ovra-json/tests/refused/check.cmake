# Compiles one snippet twice with the compiler the build uses: as it stands,
# which must succeed, and with OVRA_REFUSED defined, which must fail with
# the text its first line names after "// expect: ".
#   cmake -DCXX=... -DINCLUDES="dir|dir" -DSNIPPET=file.cpp -P check.cmake
file(STRINGS "${SNIPPET}" first LIMIT_COUNT 1)
string(REGEX REPLACE "^// expect: " "" expected "${first}")
if(expected STREQUAL first OR expected STREQUAL "")
  message(FATAL_ERROR "${SNIPPET}: the first line names no expected text")
endif()
string(REPLACE "|" ";" dirs "${INCLUDES}")
set(flags -std=c++23 -fsyntax-only)
foreach(d IN LISTS dirs)
  list(APPEND flags "-I${d}")
endforeach()

execute_process(COMMAND "${CXX}" ${flags} "${SNIPPET}" RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SNIPPET}: does not compile as it stands:\n${err}")
endif()

execute_process(COMMAND "${CXX}" ${flags} -DOVRA_REFUSED "${SNIPPET}" RESULT_VARIABLE rc ERROR_VARIABLE err
                OUTPUT_VARIABLE out)
if(rc EQUAL 0)
  message(FATAL_ERROR "${SNIPPET}: compiles with OVRA_REFUSED")
endif()
string(FIND "${err}" "${expected}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${SNIPPET}: refused without \"${expected}\":\n${err}")
endif()
message(STATUS "${SNIPPET}: refused with \"${expected}\"")

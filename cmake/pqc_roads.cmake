# The roads of the post-quantum primitives (libs/pqc/include/pqc/isa.h):
# each test run sets the cap OVRA_PQC_ISA, so that the code a processor with
# less than this one takes is run here too.
#
# OVRA_PQC_TEST_ROADS: the capped runs that the known-answer tests get
# besides their run without a cap. "portable" always; "avx2" only where the
# processor has AVX-512 too, since elsewhere the run without a cap already
# takes the AVX2 road (and a second one would only cost time).
#
# OVRA_PQC_CT_ROADS: the runs of a constant-time check under valgrind,
# which cannot run AVX-512: "avx2" where the processor has it, and
# "portable".
set(OVRA_PQC_TEST_ROADS portable)
set(OVRA_PQC_CT_ROADS portable)
if(EXISTS /proc/cpuinfo)
  file(STRINGS /proc/cpuinfo ovra_cpu_flags REGEX "^flags" LIMIT_COUNT 1)
  if(ovra_cpu_flags MATCHES " avx2( |$)")
    list(PREPEND OVRA_PQC_CT_ROADS avx2)
    if(ovra_cpu_flags MATCHES " avx512f( |$)")
      list(APPEND OVRA_PQC_TEST_ROADS avx2)
    endif()
  endif()
endif()
message(STATUS "pqc test roads: best and ${OVRA_PQC_TEST_ROADS}; under valgrind: ${OVRA_PQC_CT_ROADS}")

# ovra_pqc_every_road(target [ONCE pattern...]): the GoogleTest cases of
# target once more on each road of OVRA_PQC_TEST_ROADS, named
# "<road>:<case>" and labelled "release": scripts/test.sh runs them in its
# Release build rather than under the sanitizers. The run without a cap
# stays in the sanitized build, and the capped roads' code runs under
# valgrind memcheck in the constant-time checks as well. Cases matching a ONCE pattern (a GoogleTest filter such as
# "Suite.*") take no road of their own, checking files rather than code, and
# run only in the run without a cap.
function(ovra_pqc_every_road target)
  cmake_parse_arguments(R "" "" "ONCE" ${ARGN})
  set(filter "")
  if(R_ONCE)
    list(JOIN R_ONCE ":" once)
    set(filter TEST_FILTER "-${once}")
  endif()
  foreach(road IN LISTS OVRA_PQC_TEST_ROADS)
    gtest_discover_tests(${target} TEST_PREFIX "${road}:" DISCOVERY_TIMEOUT 60 ${filter}
                         TEST_LIST ${target}_${road}_TESTS
                         PROPERTIES ENVIRONMENT OVRA_PQC_ISA=${road})
    ovra_label_tests(${target}_${road}_TESTS "pqc;release")
  endforeach()
endfunction()

# ovra_valgrind_on_every_road(name target): registers the memcheck runs of
# a constant-time check, one for each road of OVRA_PQC_CT_ROADS: "name" on
# the first (AVX2 where the processor has it), "name_<road>" on the others.
function(ovra_valgrind_on_every_road name target)
  list(GET OVRA_PQC_CT_ROADS 0 first)
  foreach(road IN LISTS OVRA_PQC_CT_ROADS)
    if(road STREQUAL first)
      set(test_name ${name})
    else()
      set(test_name ${name}_${road})
    endif()
    add_test(NAME ${test_name}
             COMMAND valgrind --tool=memcheck --error-exitcode=1 --track-origins=yes
                     --exit-on-first-error=no $<TARGET_FILE:${target}>)
    set_tests_properties(${test_name} PROPERTIES LABELS ct TIMEOUT 1200 ENVIRONMENT OVRA_PQC_ISA=${road})
  endforeach()
endfunction()

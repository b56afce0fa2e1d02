# Constant-time checks: plain programs (no GoogleTest) that run operations
# on secrets marked with ovra_crypto::ct::poison. Registered only in builds
# with OVRA_CT_CHECK, they run under valgrind memcheck, which fails the test
# on any branch or memory index that depends on a secret, and are built by
# the target ct_checks (scripts/test.sh).
#
# Each check runs on every road of the post-quantum primitives that
# valgrind can run (pqc_roads.cmake): "name" and "name_portable".
#
# ovra_add_ct_test(NAME name SOURCES ... LIBS ...)
include(${CMAKE_CURRENT_LIST_DIR}/pqc_roads.cmake)

function(ovra_add_ct_test)
  cmake_parse_arguments(C "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT OVRA_CT_CHECK)
    return()
  endif()
  if(NOT TARGET ct_checks)
    add_custom_target(ct_checks)
  endif()
  add_executable(${C_NAME} ${C_SOURCES})
  target_link_libraries(${C_NAME} PRIVATE ${C_LIBS})
  ovra_valgrind_on_every_road(${C_NAME} ${C_NAME})
  add_dependencies(ct_checks ${C_NAME})
endfunction()

# Constant-time checks: plain programs (no GoogleTest) that run operations
# on secrets marked with ovra_crypto::ct::poison. Registered only in builds
# with OVRA_CT_CHECK, they run under valgrind memcheck, which fails the test
# on any branch or memory index that depends on a secret, and are built by
# the target ct_checks (scripts/test.sh).
#
# ovra_add_ct_test(NAME name SOURCES ... LIBS ...)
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
  add_test(NAME ${C_NAME}
           COMMAND valgrind --tool=memcheck --error-exitcode=1 --track-origins=yes
                   --exit-on-first-error=no $<TARGET_FILE:${C_NAME}>)
  set_tests_properties(${C_NAME} PROPERTIES LABELS ct TIMEOUT 1200)
  add_dependencies(ct_checks ${C_NAME})
endfunction()

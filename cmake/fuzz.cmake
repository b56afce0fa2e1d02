# Fuzz targets, one per decoder of outside data.
#
# ovra_add_fuzz(NAME name ENTRY entry.cpp CORPUS dir [MIN_FILES n]
#               [INSTRUMENT targets...] [LIBS targets...])
#
# Always: the test `<name>_corpus_test` runs the entry (LLVMFuzzerTestOneInput)
# on every file under CORPUS and on the edge inputs, linked with INSTRUMENT
# and LIBS as they are built.
#
# With OVRA_FUZZ=ON (best with OVRA_SANITIZE=ON): the fuzzer `<name>_fuzz`,
#   <name>_fuzz -runs=1000000 <work dir> <corpus dir>
# It compiles its own instrumented copy of the sources of the INSTRUMENT
# targets (the code under test), so that the libraries and the tests stay
# uninstrumented, and links what those targets link plus LIBS. With clang,
# -fsanitize=fuzzer. With GCC (clang 14 cannot compile libstdc++ 12's
# std::expected), GCC's coverage hooks and the libFuzzer runtime of an
# installed clang (libclang-rt-dev).
set(OVRA_FUZZ_SUPPORT_DIR ${CMAKE_CURRENT_LIST_DIR}/fuzz)

if(OVRA_FUZZ)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    file(GLOB OVRA_LIBFUZZER_RUNTIME
         /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
    if(NOT OVRA_LIBFUZZER_RUNTIME)
      message(FATAL_ERROR "OVRA_FUZZ with GCC needs libclang_rt.fuzzer (libclang-rt-dev)")
    endif()
    list(GET OVRA_LIBFUZZER_RUNTIME 0 OVRA_LIBFUZZER_RUNTIME)
    # libFuzzer defines __sanitizer_cov_trace_pc only to refuse it; ours,
    # linked first, takes its place.
    add_library(ovra_fuzz_coverage OBJECT ${OVRA_FUZZ_SUPPORT_DIR}/gcc_coverage.cpp)
  elseif(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OVRA_FUZZ: no libFuzzer support for ${CMAKE_CXX_COMPILER_ID}")
  endif()
endif()

function(ovra_add_fuzz)
  cmake_parse_arguments(F "" "NAME;ENTRY;CORPUS;MIN_FILES" "INSTRUMENT;LIBS" ${ARGN})
  if(NOT F_MIN_FILES)
    set(F_MIN_FILES 1)
  endif()
  get_filename_component(corpus ${F_CORPUS} ABSOLUTE)

  ovra_add_test(NAME ${F_NAME}_corpus_test
    SOURCES ${F_ENTRY} ${OVRA_FUZZ_SUPPORT_DIR}/corpus_test.cpp
    LIBS ${F_INSTRUMENT} ${F_LIBS}
    LABELS fuzz)
  target_compile_definitions(${F_NAME}_corpus_test PRIVATE
    OVRA_FUZZ_CORPUS="${corpus}" OVRA_FUZZ_MIN_FILES=${F_MIN_FILES} OVRA_FUZZ_SUITE=${F_NAME}_corpus)

  if(NOT OVRA_FUZZ)
    return()
  endif()
  set(sources ${F_ENTRY})
  set(includes)
  set(links)
  foreach(t ${F_INSTRUMENT})
    get_target_property(dir ${t} SOURCE_DIR)
    get_target_property(srcs ${t} SOURCES)
    foreach(s ${srcs})
      if(IS_ABSOLUTE ${s})
        list(APPEND sources ${s})
      else()
        list(APPEND sources ${dir}/${s})
      endif()
    endforeach()
    get_target_property(inc ${t} INCLUDE_DIRECTORIES)
    if(inc)
      list(APPEND includes ${inc})
    endif()
    get_target_property(lnk ${t} LINK_LIBRARIES)
    if(lnk)
      list(APPEND links ${lnk})
    endif()
  endforeach()
  list(REMOVE_ITEM links ${F_INSTRUMENT})
  add_executable(${F_NAME}_fuzz ${sources})
  target_include_directories(${F_NAME}_fuzz PRIVATE ${includes})
  target_link_libraries(${F_NAME}_fuzz PRIVATE ${links} ${F_LIBS})
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
    target_link_options(${F_NAME}_fuzz PRIVATE -fsanitize=fuzzer)
  else()
    target_compile_options(${F_NAME}_fuzz PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
    target_link_libraries(${F_NAME}_fuzz PRIVATE
      ovra_fuzz_coverage ${OVRA_LIBFUZZER_RUNTIME} -Wl,--allow-multiple-definition)
  endif()
endfunction()

# HQC-5 (HQC-256), HQC specification 2025-08-22 / reference code 5.0.0.
ovra_pqc_primitive(hqc SOURCES src/hqc/hqc.cpp src/hqc/gf2x.cpp src/hqc/code.cpp)
target_include_directories(pqc_hqc PRIVATE src/hqc)
ovra_add_test(NAME pqc_hqc_test SOURCES tests/hqc_test.cpp LIBS pqc_hqc LABELS pqc)
target_include_directories(pqc_hqc_test PRIVATE src/hqc)
ovra_pqc_ct_test(hqc SOURCES tests/ct_hqc.cpp LIBS pqc_hqc)
if(TARGET pqc_ct_hqc)
  target_include_directories(pqc_ct_hqc PRIVATE src/hqc)
endif()

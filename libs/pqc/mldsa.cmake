# ML-DSA-65 and ML-DSA-87 (FIPS 204).
ovra_pqc_primitive(mldsa SOURCES src/mldsa/mldsa.cpp src/mldsa/ntt.cpp src/mldsa/sample.cpp src/mldsa/rej_avx2.cpp)
target_include_directories(pqc_mldsa PRIVATE src/mldsa)
ovra_add_test(NAME pqc_mldsa_test SOURCES tests/mldsa_test.cpp LIBS pqc_mldsa LABELS pqc)
ovra_pqc_every_road(pqc_mldsa_test)
# The arithmetic tests reach the private internal.h.
target_include_directories(pqc_mldsa_test PRIVATE src/mldsa src)
ovra_pqc_ct_test(mldsa SOURCES tests/ct_mldsa.cpp LIBS pqc_mldsa)


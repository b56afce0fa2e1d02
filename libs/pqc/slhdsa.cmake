# SLH-DSA-SHAKE-256f (FIPS 205).
ovra_pqc_primitive(slhdsa SOURCES src/slhdsa/slhdsa.cpp)
ovra_add_test(NAME pqc_slhdsa_test SOURCES tests/slhdsa_test.cpp LIBS pqc_slhdsa LABELS pqc)
ovra_pqc_every_road(pqc_slhdsa_test)
ovra_pqc_ct_test(slhdsa SOURCES tests/ct_slhdsa.cpp LIBS pqc_slhdsa)

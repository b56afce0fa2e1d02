# FrodoKEM-1344-SHAKE (salted), FrodoKEM ISO proposal.
ovra_pqc_primitive(frodokem SOURCES src/frodokem/frodokem.cpp src/frodokem/matrix.cpp
                             src/frodokem/shake128x4.cpp src/frodokem/matrix_simd.cpp)
ovra_add_test(NAME pqc_frodokem_test SOURCES tests/frodokem_test.cpp LIBS pqc_frodokem LABELS pqc)
ovra_pqc_ct_test(frodokem SOURCES tests/ct_frodokem.cpp LIBS pqc_frodokem)
ovra_pqc_every_road(pqc_frodokem_test)

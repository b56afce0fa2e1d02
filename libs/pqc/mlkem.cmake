# ML-KEM-768 and ML-KEM-1024 (FIPS 203).
ovra_pqc_primitive(mlkem SOURCES src/mlkem/mlkem.cpp src/mlkem/poly.cpp src/mlkem/ntt_avx2.cpp src/mlkem/rej_avx2.cpp
                        src/mlkem/sponge_lanes.cpp src/mlkem/codec_avx2.cpp)
target_include_directories(pqc_mlkem PRIVATE src/mlkem)
ovra_add_test(NAME pqc_mlkem_test SOURCES tests/mlkem_test.cpp LIBS pqc_mlkem LABELS pqc)
ovra_pqc_every_road(pqc_mlkem_test)
# The arithmetic tests reach the private poly.h.
target_include_directories(pqc_mlkem_test PRIVATE src/mlkem src)
ovra_pqc_ct_test(mlkem SOURCES tests/ct_mlkem.cpp LIBS pqc_mlkem)


# Compiler flags of a fuzzing build (VELMO_FUZZ=ON). Included by the top CMakeLists.txt before
# the libraries are defined, so that every library is instrumented for libFuzzer's coverage
# feedback and checked by ASan and UBSan; only the fuzz targets link libFuzzer's main().
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELMO_FUZZ needs clang: CC=clang CXX=clang++ cmake -B build-fuzz -DVELMO_FUZZ=ON")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# Settings of the fuzz build: clang's libFuzzer with the address and undefined-behaviour
# sanitizers. Every library of the build gets coverage instrumentation; fuzz targets add the
# fuzzer's own main with k5_fuzz_target (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "the fuzz targets need clang (CMAKE_CXX_COMPILER=clang++)")
endif()

set(K5_FUZZ_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${K5_FUZZ_SANITIZERS} -fno-omit-frame-pointer
                    -fno-sanitize-recover=all -g)

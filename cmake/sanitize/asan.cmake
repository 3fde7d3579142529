# `cmake -C cmake/sanitize/asan.cmake`: the ASan+UBSan build of `make asan`, which is also the
# libFuzzer build of `scripts/fuzz` (clang-16).
set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE Asan CACHE STRING "")
set(KESTOR_LIBFUZZER ON CACHE BOOL "")

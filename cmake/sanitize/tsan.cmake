# `cmake -C cmake/sanitize/tsan.cmake`: the ThreadSanitizer build of `make tsan` (clang-16).
set(CMAKE_C_COMPILER clang-16 CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++-16 CACHE STRING "")
set(CMAKE_BUILD_TYPE Tsan CACHE STRING "")

# Build speed: what makes a fresh build and the edit-build-test loop shorter without changing what
# is built or checked.
#
#  - ccache (KESTOR_CCACHE, on when found): a rebuild of unchanged sources on this machine is a
#    cache hit, whichever build folder or checkout it comes from.
#  - mold (KESTOR_MOLD, on when found): links in a fraction of ld's time.
#  - KESTOR_TEST_FLAGS (default -O0): the optimisation of test code (test executables, their
#    support libraries, harnesses). The code under test keeps the build type's flags; tests spend
#    their time in it and in waiting, and their own code compiles at about half the cost.
#  - Precompiled headers (KESTOR_PCH, GCC): GoogleTest, nlohmann/json, fmt and the standard
#    library's heaviest headers, built once for all test code.
#  - KESTOR_DEBUG_INFO (default -g1): the debug information of RelWithDebInfo builds. Line
#    tables (file and line in a debugger's or a sanitizer's backtrace) at a third less compile
#    time than -g's full information; -g when a debugger should show variables and types. The
#    package is stripped either way.
#  - Unity builds (KESTOR_UNITY): each target's sources compiled in batches of
#    KESTOR_UNITY_BATCH as one unit, so the heavy headers (gRPC, protobuf, cpp-httplib, JSON,
#    GoogleTest) are read once per batch instead of once per file. Names in anonymous namespaces
#    must therefore differ between the files of one target. Off: every file on its own (what
#    clang-tidy and the thread-safety analysis see anyway).

option(KESTOR_CCACHE "compile through ccache when it is installed" ON)
option(KESTOR_MOLD "link with mold when it is installed" ON)
option(KESTOR_PCH "precompiled headers for test code" ON)
set(KESTOR_DEBUG_INFO "-g1" CACHE STRING "debug information of RelWithDebInfo builds (-g: full)")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 ${KESTOR_DEBUG_INFO} -DNDEBUG")
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 ${KESTOR_DEBUG_INFO} -DNDEBUG")
option(KESTOR_UNITY "compile each target's sources in batches (unity builds)" ON)
set(KESTOR_UNITY_BATCH 8 CACHE STRING "sources per unity batch")
set(KESTOR_TEST_FLAGS "-O0" CACHE STRING "optimisation flags for test code")

find_program(KESTOR_CCACHE_PROGRAM ccache)
if(KESTOR_CCACHE AND KESTOR_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Checkouts in different folders share hits (paths relative to the checkout, the build folder
  # left out of the hash: a hit's debug information names the folder it was compiled in);
  # precompiled headers need the sloppiness.
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true
      CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${KESTOR_CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
endif()

if(KESTOR_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KESTOR_UNITY_BATCH})
endif()

find_program(KESTOR_MOLD_PROGRAM mold)
if(KESTOR_MOLD AND KESTOR_MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Every target compiles with the same thread and fmt macros, so one precompiled header fits all
# (GCC refuses one built under other macro definitions).
add_compile_options(-pthread)
add_link_options(-pthread)
add_compile_definitions(FMT_SHARED)

set(_kestor_use_pch OFF)
if(KESTOR_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_kestor_use_pch ON)
endif()

# kestor_add_pch_host(): the target whose precompiled header the test targets reuse.
function(kestor_add_pch_host)
  if(NOT _kestor_use_pch)
    return()
  endif()
  file(WRITE ${PROJECT_BINARY_DIR}/kestor_test_pch.cpp "// Hosts the precompiled header of test code.\n")
  add_library(kestor_test_pch STATIC ${PROJECT_BINARY_DIR}/kestor_test_pch.cpp)
  target_compile_options(kestor_test_pch PRIVATE ${KESTOR_WARNINGS} ${KESTOR_TEST_FLAGS})
  target_link_libraries(kestor_test_pch PUBLIC GTest::gtest GTest::gmock nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(kestor_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> <fmt/format.h>
    <algorithm> <chrono> <filesystem> <functional> <map> <memory> <optional> <string>
    <string_view> <thread> <vector>)
endfunction()

# Test code of every target in DIR and below, recursively.
function(_kestor_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _kestor_collect_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# kestor_tune_targets(): call at the end of the top-level CMakeLists. Test code is what links
# GoogleTest or the test support libraries directly, and the test peers under tests/ and the corpus
# replay runners under fuzz/ (not the libFuzzer campaigns', which want speed); never benchmarks.
function(kestor_tune_targets)
  _kestor_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY)$" OR t STREQUAL "kestor_test_pch")
      continue()
    endif()
    get_target_property(libs ${t} LINK_LIBRARIES)
    get_target_property(dir ${t} SOURCE_DIR)
    file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
    set(links_tests OFF)
    if(libs MATCHES "GTest::|kestor_test_support|kestor_chirpstack_sim_support")
      set(links_tests ON)
    endif()
    if(NOT links_tests AND NOT dir MATCHES "^tests/" AND (KESTOR_LIBFUZZER OR NOT dir STREQUAL "fuzz"))
      continue()
    endif()
    if(dir MATCHES "^bench/")
      continue() # benchmarks measure with the build type's flags
    endif()
    target_compile_options(${t} PRIVATE ${KESTOR_TEST_FLAGS})
    get_target_property(sources ${t} SOURCES)
    if(_kestor_use_pch AND links_tests AND sources MATCHES "\\.cpp")
      target_precompile_headers(${t} REUSE_FROM kestor_test_pch)
    endif()
  endforeach()
endfunction()

# Shared part of the cross toolchain files (cmake/cross/<arch>.cmake set KESTOR_CROSS_TRIPLET,
# KESTOR_CROSS_PROCESSOR, KESTOR_DEB_ARCH and KESTOR_CROSS_QEMU, then include this file).
#
# Debian multiarch, no sysroot: the compiler is the Debian cross compiler, the libraries are the
# target architecture's packages beside this machine's own (/usr/lib/<triplet>, headers in
# /usr/include and /usr/include/<triplet>; scripts/setup-cross installs them). Programs run during
# the build (protoc, grpc_cpp_plugin, npm, the embed tool) are this machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KESTOR_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${KESTOR_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${KESTOR_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${KESTOR_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The cross compiler does not find mold (it looks for the linker beside its own binutils): the
# target's ld links.
set(KESTOR_MOLD OFF CACHE BOOL "link with mold when it is installed")

# pkg-config answers for the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${KESTOR_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Runs a target program here (no binfmt needed: the target's loader and libraries are installed).
find_program(KESTOR_CROSS_QEMU_PROGRAM ${KESTOR_CROSS_QEMU})
if(KESTOR_CROSS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KESTOR_CROSS_QEMU_PROGRAM})
endif()

# yaml-cpp's development package is this machine's only (see the file's comment).
set(yaml-cpp_DIR ${CMAKE_CURRENT_LIST_DIR}/yaml-cpp CACHE PATH "yaml-cpp for the target architecture")

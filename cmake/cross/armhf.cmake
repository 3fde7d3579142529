# Cross toolchain for 32-bit ARMv7 with hardware floating point (Debian armhf; most gateway boxes,
# 32-bit Raspberry Pi OS on a Pi 2 or later): cmake -DCMAKE_TOOLCHAIN_FILE=...
set(KESTOR_CROSS_TRIPLET arm-linux-gnueabihf)
set(KESTOR_CROSS_PROCESSOR armv7l)
set(KESTOR_CROSS_QEMU qemu-arm-static)
set(KESTOR_DEB_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)
# GCC's notes that the passing of some arguments changed in GCC 7.1 concern code built with GCC 6
# or older, which nothing here links with.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

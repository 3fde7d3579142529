# Cross toolchain for 64-bit ARM (Raspberry Pi OS / Debian arm64): cmake -DCMAKE_TOOLCHAIN_FILE=...
set(KESTOR_CROSS_TRIPLET aarch64-linux-gnu)
set(KESTOR_CROSS_PROCESSOR aarch64)
set(KESTOR_CROSS_QEMU qemu-aarch64-static)
set(KESTOR_DEB_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-gnu.cmake)

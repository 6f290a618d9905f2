# 32-bit ARM, hard-float ABI (Debian's g++-arm-linux-gnueabihf), run under qemu-arm.
set(K5_TARGET_TRIPLE arm-linux-gnueabihf)
set(K5_TARGET_PROCESSOR arm)
set(K5_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/K5CrossToolchain.cmake)

# 64-bit ARM (Debian's g++-aarch64-linux-gnu), run under qemu-aarch64.
set(K5_TARGET_TRIPLE aarch64-linux-gnu)
set(K5_TARGET_PROCESSOR aarch64)
set(K5_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/K5CrossToolchain.cmake)

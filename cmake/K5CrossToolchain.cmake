# Shared part of the toolchain files: a Debian cross compiler for K5_TARGET_TRIPLE, its
# multiarch root for libraries and headers, and qemu-user to run target programs on the
# build machine (ctest, test discovery, end-to-end tests).
#
# Expects K5_TARGET_TRIPLE, K5_TARGET_PROCESSOR and K5_QEMU (the qemu-user program name).

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${K5_TARGET_PROCESSOR})

set(CMAKE_C_COMPILER ${K5_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${K5_TARGET_TRIPLE}-g++)

# Debian installs the target's libraries and headers under /usr/<triple>.
set(K5_TARGET_ROOT "/usr/${K5_TARGET_TRIPLE}" CACHE PATH "Root of the target's libraries")
set(CMAKE_FIND_ROOT_PATH ${K5_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Target programs run under qemu-user, which loads the target's dynamic loader from the
# target root. The library path keeps that loader on the libraries of its own build: the
# host's loader cache may also list the target's multiarch libc (installed for its
# character-set modules), and a loader and libc of different builds crash at the first thread.
find_program(K5_QEMU_PROGRAM ${K5_QEMU})
if(K5_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${K5_QEMU_PROGRAM} -L ${K5_TARGET_ROOT}
                                    -E LD_LIBRARY_PATH=${K5_TARGET_ROOT}/lib)
endif()

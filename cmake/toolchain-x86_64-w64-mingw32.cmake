# 64-bit Windows (Debian's mingw-w64, posix thread model for std::thread and std::mutex), run
# under wine. Programs are linked statically: no compiler or runtime DLLs to carry.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(K5_TARGET_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${K5_TARGET_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${K5_TARGET_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${K5_TARGET_TRIPLE}-windres)

# Debian installs the target's headers and libraries under /usr/<triple>; the header-only
# libraries the station shares with Linux are taken from the build machine one by one
# (K5WindowsLibraries.cmake), never its whole /usr/include.
set(K5_TARGET_ROOT "/usr/${K5_TARGET_TRIPLE}" CACHE PATH "Root of the target's libraries")
set(CMAKE_FIND_ROOT_PATH ${K5_TARGET_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Target programs run under wine (ctest, test discovery, end-to-end tests), in a private prefix
# in the build folder, through cmake/wine-run.sh.
find_program(K5_WINE_PROGRAM NAMES wine64 wine PATHS /usr/lib/wine)
find_program(K5_WINESERVER_PROGRAM NAMES wineserver64 wineserver PATHS /usr/lib/wine)
if(K5_WINE_PROGRAM AND K5_WINESERVER_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh
      ${CMAKE_BINARY_DIR}/wineprefix ${K5_WINESERVER_PROGRAM} ${K5_WINE_PROGRAM})
endif()

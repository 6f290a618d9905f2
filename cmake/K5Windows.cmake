# The Windows build (mingw-w64, cmake/toolchain-x86_64-w64-mingw32.cmake): the station alone.
# Its programs and tests run under wine on the build machine.

# A private wine prefix in the build folder, made once here: its first start takes a while,
# and tests started side by side must not each try to make it.
if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT EXISTS ${CMAKE_BINARY_DIR}/wineprefix/system.reg)
  message(STATUS "Making the wine prefix ${CMAKE_BINARY_DIR}/wineprefix")
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} wineboot --init
                  RESULT_VARIABLE K5_WINEBOOT_STATUS OUTPUT_QUIET ERROR_QUIET)
  if(NOT K5_WINEBOOT_STATUS EQUAL 0)
    message(WARNING "wineboot failed (${K5_WINEBOOT_STATUS}): the tests cannot run under wine")
  endif()
endif()

# Windows 10 and later: its WSAPoll reports a refused connection (from version 2004 on).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00)

include(cmake/K5WindowsLibraries.cmake)
set(K5_STATION_APP ON)
add_subdirectory(station)

if(K5_TESTS)
  enable_testing()
  add_subdirectory(tests/support)
  add_subdirectory(tests)
endif()

# The installer: the station, its built-in plans and an example line file.
add_subdirectory(deploy/windows)
include(cmake/K5Packaging.cmake)

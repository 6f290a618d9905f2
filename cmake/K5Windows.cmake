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

# The station's seam for now; its core and the whole program follow as they build for
# Windows. (`--target k5_station_core` shows how far the core is.)
set(K5_STATION_APP OFF)
add_subdirectory(station)
set_target_properties(k5_station_core PROPERTIES EXCLUDE_FROM_ALL ON)

if(K5_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

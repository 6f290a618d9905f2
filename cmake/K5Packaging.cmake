# Packages (cpack, or the package presets):
#   host builds   a Debian package of the PC tools (component pc: k5_sim, k5_station)
#   cross builds  a tarball of the board component (k5_server and its start-up files) for the
#                 target, its paths relative to the root of the board's file system
#   Windows       an installer of the station (NSIS: k5-station-VERSION-setup.exe)
set(CPACK_PACKAGE_NAME k5)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Peripheral tests of the camera main board on the production line")
set(CPACK_PACKAGE_CONTACT "K5 test-system developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

if(WIN32)
  # Everything the Windows build installs is the station's (component pc).
  set(CPACK_GENERATOR NSIS)
  set(CPACK_PACKAGE_NAME k5-station)
  set(CPACK_PACKAGE_FILE_NAME k5-station-${PROJECT_VERSION}-setup)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY "K5 Station")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/deploy/windows/about.txt)
  set(CPACK_NSIS_PACKAGE_NAME "K5 test station")
  set(CPACK_NSIS_DISPLAY_NAME "K5 test station ${PROJECT_VERSION}")
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\k5_station.exe")
  # The station is a console program: its folder goes on the PATH when the user chooses.
  set(CPACK_NSIS_MODIFY_PATH ON)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
elseif(CMAKE_CROSSCOMPILING)
  set(CPACK_GENERATOR TGZ)
  # One archive of the board component alone. The start-up files go to /etc, outside the
  # prefix: staged below DESTDIR, as an image's are.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};board;/")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  if(K5_TARGET_TRIPLE)
    set(K5_PACKAGE_TARGET ${K5_TARGET_TRIPLE})
  else()
    set(K5_PACKAGE_TARGET ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  if(K5_STATIC)
    string(APPEND K5_PACKAGE_TARGET -static)
  endif()
  set(CPACK_PACKAGE_FILE_NAME k5-board-${PROJECT_VERSION}-${K5_PACKAGE_TARGET})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL pc)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_PC_PACKAGE_NAME k5-pc-tools)
  set(CPACK_DEBIAN_PC_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION devel)
  set(CPACK_DEBIAN_PC_DESCRIPTION
      "Simulated board and test station of the camera board's production-line tests")
  # The libraries the programs link (those of the station's stores and panel among them).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

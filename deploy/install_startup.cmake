# Runs at install time. The system configuration directory is /etc for the prefixes / and /usr
# (a board's root file system) and PREFIX/etc otherwise; the files start PREFIX/BINDIR/k5_server.
if(CMAKE_INSTALL_PREFIX MATCHES "^/+(usr/*)?$")
  set(etc /etc)
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/etc")
endif()
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")
set(K5_SERVER_PROGRAM "${prefix}/${K5_BINDIR}/k5_server")

set(stage "${K5_DEPLOY_STAGE_DIR}")
configure_file("${K5_DEPLOY_SOURCE_DIR}/k5_server.init.in" "${stage}/S90k5_server" @ONLY)
configure_file("${K5_DEPLOY_SOURCE_DIR}/k5_server.service.in" "${stage}/k5_server.service" @ONLY)
file(MAKE_DIRECTORY "${stage}/wants")
file(CREATE_LINK ../k5_server.service "${stage}/wants/k5_server.service" SYMBOLIC)

# Outside the prefix: listed like any absolute destination, so that packaging finds them.
if(etc STREQUAL "/etc")
  list(APPEND CMAKE_ABSOLUTE_DESTINATION_FILES "/etc/init.d/S90k5_server"
       "/etc/systemd/system/k5_server.service"
       "/etc/systemd/system/multi-user.target.wants/k5_server.service")
endif()
file(INSTALL DESTINATION "${etc}/init.d" TYPE PROGRAM FILES "${stage}/S90k5_server")
file(INSTALL DESTINATION "${etc}/systemd/system" TYPE FILE FILES "${stage}/k5_server.service")
file(INSTALL DESTINATION "${etc}/systemd/system/multi-user.target.wants" TYPE FILE
     FILES "${stage}/wants/k5_server.service")

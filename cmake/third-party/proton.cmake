# Builds Qpid Proton's C core, its IOCP proactor and its C++ binding as static libraries for
# Windows (mingw-w64), with Schannel for TLS and no SASL beyond Proton's own (k5_third_party_build):
#   cmake -DK5_PREFIX=DIR -DK5_WORK=DIR -DDSC=FILE -DCC=COMPILER -DCXX=COMPILER
#         -DSYSROOT=DIR -DPYTHON=PROGRAM -P proton.cmake
# DSC is Debian's qpid-proton source package (its .dsc, the files it names beside it); it is
# unpacked by dpkg-source, which checks each file against the .dsc and applies Debian's patches.
# The libraries are K5_PREFIX/lib/libqpid-proton-{core,proactor,cpp}.a, the headers
# K5_PREFIX/include/proton/.
cmake_minimum_required(VERSION 3.25)
set(src ${K5_WORK}/src)
execute_process(COMMAND dpkg-source -x ${DSC} ${src} COMMAND_ECHO STDOUT
                COMMAND_ERROR_IS_FATAL ANY)

# k5_patch(FILE WHY OLD NEW): NEW for OLD in FILE (under the sources). Where OLD is not there any
# more (a later version changed the line), it is said and the build goes on: the compiler tells
# whether the fix is still needed.
function(k5_patch file why old new)
  file(READ ${src}/${file} text)
  string(FIND "${text}" "${old}" at)
  if(at LESS 0)
    message(STATUS "patch not applied, the text is not there any more: ${file}: ${why}")
    return()
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE ${src}/${file} "${text}")
  message(STATUS "patched ${file}: ${why}")
endfunction()

# Windows' file names ignore case and mingw-w64's headers are all lower case; some of Proton's
# includes name them in another case.
file(GLOB_RECURSE sources RELATIVE ${src} ${src}/c/*.c ${src}/c/*.cpp ${src}/c/*.h)
foreach(file IN LISTS sources)
  foreach(header Ws2tcpip WinInet Schnlsp)
    file(STRINGS ${src}/${file} lines REGEX "#include <${header}\\.h>")
    if(lines)
      string(TOLOWER ${header} lower)
      k5_patch(${file} "<${header}.h> as <${lower}.h>" "<${header}.h>" "<${lower}.h>")
    endif()
  endforeach()
endforeach()
# A function declared extern and defined static, which C++ refuses.
k5_patch(c/src/proactor/win_iocp.cpp "pni_events_update declared static as it is defined"
         "\nvoid pni_events_update(iocpdesc_t *iocpd, int events);"
         "\nstatic void pni_events_update(iocpdesc_t *iocpd, int events);")
# A certificate pointer set to false, which C++ refuses.
k5_patch(c/src/ssl/schannel.cpp "a freed certificate's pointer set to NULL, not false"
         "tmpctx = false;" "tmpctx = NULL;")
# mingw-w64 declares szOID_COMMON_NAME as a string constant; CertGetNameString takes void *.
k5_patch(c/src/ssl/schannel.cpp "szOID_COMMON_NAME passed as CertGetNameString's void *"
         "CERT_NAME_ATTR_TYPE, 0, szOID_COMMON_NAME,"
         "CERT_NAME_ATTR_TYPE, 0, (void *) szOID_COMMON_NAME,")
# The client's trusted CAs are the current user's Root store, which on Windows includes the
# machine's. Windows always has that store; a new wine prefix has no key for it until something
# writes there, and opening it only where it exists failed every TLS connection with "SSL/TLS
# unavailable". Opened read-only without that condition, it is the same store on Windows.
k5_patch(c/src/ssl/schannel.cpp "the system store opened read-only, without OPEN_EXISTING"
         "CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG |" "CERT_STORE_READONLY_FLAG |")

# Only what the station links: the static libraries of the core, the proactor and C++, without
# the warnings made errors (their sources warn under mingw-w64). Python generates some of the
# core's sources as it builds.
set(build ${K5_WORK}/build)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${src} -B ${build} -DCMAKE_BUILD_TYPE=Release
          -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
          -DCMAKE_C_COMPILER=${CC} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_FIND_ROOT_PATH=${SYSROOT}
          -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
          -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
          -DPython_EXECUTABLE=${PYTHON} -DSSL_IMPL=schannel -DPROACTOR=iocp -DSASL_IMPL=none
          -DBUILD_STATIC_LIBS=ON -DENABLE_WARNING_ERROR=OFF -DBUILD_TESTING=OFF
          -DBUILD_EXAMPLES=OFF -DBUILD_TLS=OFF -DENABLE_JSONCPP=OFF -DBUILD_GO=OFF
          -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON -DCMAKE_DISABLE_FIND_PACKAGE_CyrusSASL=ON
          -DCMAKE_DISABLE_FIND_PACKAGE_SWIG=ON
  COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${build} --parallel ${cores} --target qpid-proton-core-static
          qpid-proton-proactor-static qpid-proton-cpp-static
  COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)

file(MAKE_DIRECTORY ${K5_PREFIX}/lib ${K5_PREFIX}/include)
foreach(library core proactor)
  file(COPY_FILE ${build}/c/libqpid-proton-${library}-static.a
       ${K5_PREFIX}/lib/libqpid-proton-${library}.a)
endforeach()
file(COPY_FILE ${build}/cpp/libqpid-proton-cpp-static.a ${K5_PREFIX}/lib/libqpid-proton-cpp.a)
# The C headers as the build made them (version.h among them), the C++ ones from the sources.
file(COPY ${build}/c/include/proton ${src}/cpp/include/proton DESTINATION ${K5_PREFIX}/include)

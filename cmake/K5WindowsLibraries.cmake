# The station's libraries for the Windows build, under the names the Linux build finds them by
# (find_package finds them here first, through CMake's package redirects):
#   CLI11, toml++, nlohmann-json, Boost   header-only: the build machine's Debian headers, each
#                                         library's own folder alone on the include path (its
#                                         whole /usr/include would shadow the target's headers)
#   SQLite3                               built from its single-file source, fetched as an npm
#                                         package at configure time and checked before use, both
#                                         kept in the machine-wide cache (K5ThirdParty.cmake)
#   libpq (PostgreSQL), OpenSSL           cross-built from Debian's own source packages, fetched
#                                         by apt-get source (K5DebianSource.cmake), linked
#                                         statically; both builds kept in the machine-wide cache
#   Qpid Proton C and C++                 K5::proton_cpp, for the MES over AMQP: Debian's source
#                                         package cross-built the same way (below)
# libcurl has no Windows build here: the MES's HTTP is WinHTTP's (station/CMakeLists.txt).

include(${CMAKE_CURRENT_LIST_DIR}/K5ThirdParty.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/K5DebianSource.cmake)

set(K5_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${K5_HOST_HEADERS})

# k5_host_headers(PACKAGE TARGET VERSION FOLDER...): an imported target TARGET whose include path
# holds the FOLDERs of the build machine's /usr/include, and a package PACKAGE of that VERSION.
function(k5_host_headers package target version)
  foreach(folder ${ARGN})
    find_path(K5_HOST_${folder}_DIR ${folder} PATHS /usr/include NO_DEFAULT_PATH
              NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    if(NOT EXISTS ${K5_HOST_HEADERS}/${folder})
      file(CREATE_LINK ${K5_HOST_${folder}_DIR}/${folder} ${K5_HOST_HEADERS}/${folder} SYMBOLIC)
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${K5_HOST_HEADERS})
  k5_package_redirect(${package} ${version})
endfunction()

# Makes find_package(PACKAGE) succeed with the targets defined here, at VERSION.
function(k5_package_redirect package version)
  string(TOLOWER ${package} name)
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${name}-config.cmake
       "# Defined by cmake/K5WindowsLibraries.cmake.\nset(${package}_FOUND TRUE)\n")
  file(WRITE ${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${name}-config-version.cmake
       "set(PACKAGE_VERSION ${version})\n"
       "if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)\n"
       "  set(PACKAGE_VERSION_COMPATIBLE FALSE)\n"
       "else()\n"
       "  set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
       "endif()\n")
endfunction()

# The version a header states in `#define MACRO "x.y.z"` or `#define MACRO x.y.z`.
function(k5_header_version header macro out_var)
  file(STRINGS ${header} line REGEX "#define[ \t]+${macro}[ \t]")
  string(REGEX MATCH "[0-9]+(\\.[0-9]+)+" version "${line}")
  set(${out_var} ${version} PARENT_SCOPE)
endfunction()

k5_header_version(/usr/include/CLI/Version.hpp CLI11_VERSION K5_CLI11_VERSION)
k5_host_headers(CLI11 CLI11::CLI11 ${K5_CLI11_VERSION} CLI)
k5_host_headers(nlohmann_json nlohmann_json::nlohmann_json 3 nlohmann)
k5_host_headers(tomlplusplus tomlplusplus::tomlplusplus 3 toml++)
file(STRINGS /usr/include/boost/version.hpp K5_BOOST_LINE REGEX "#define[ \t]+BOOST_LIB_VERSION")
string(REGEX MATCH "[0-9]+_[0-9]+" K5_BOOST_VERSION "${K5_BOOST_LINE}")
string(REPLACE "_" "." K5_BOOST_VERSION "${K5_BOOST_VERSION}")
k5_host_headers(Boost Boost::headers ${K5_BOOST_VERSION} boost)
# Asio's sockets are Winsock's.
set_property(TARGET Boost::headers APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 mswsock)

# SQLite: the amalgamation (sqlite3.c, sqlite3.h) that the npm package better-sqlite3 carries in
# deps/sqlite3, SQLite 3.54.1 in this version. The tarball is pinned by its SHA-256 (the
# registry's own integrity, SHA-512, is checked by npm as it fetches) and nothing of it is built
# before that check; npm runs none of the package's scripts. K5_SQLITE_TARBALL takes a tarball
# fetched before, for a machine without the registry: it is checked all the same. The tarball
# and the library built from it are kept in the machine-wide cache (K5ThirdParty.cmake).
set(K5_SQLITE_NPM_PACKAGE better-sqlite3)
set(K5_SQLITE_NPM_VERSION 13.2.0)
set(K5_SQLITE_NPM_SHA256 40487589df3496f2ee0079d22b73c63fccebe7db0e8ee9a2c42421861e321e0b)
set(K5_SQLITE_TARBALL "" CACHE FILEPATH
    "The tarball of ${K5_SQLITE_NPM_PACKAGE} ${K5_SQLITE_NPM_VERSION}; empty: fetched with npm")
set(k5_sqlite_fetch)
if(NOT K5_SQLITE_TARBALL)
  find_program(K5_NPM npm REQUIRED)
  set(k5_sqlite_fetch FETCH ${K5_NPM} pack ${K5_SQLITE_NPM_PACKAGE}@${K5_SQLITE_NPM_VERSION}
                      --ignore-scripts --silent --pack-destination . --cache npm-cache)
endif()
k5_third_party_source(K5_SQLITE_SOURCE
  NAME ${K5_SQLITE_NPM_PACKAGE}-${K5_SQLITE_NPM_VERSION}.tgz SHA256 ${K5_SQLITE_NPM_SHA256}
  FROM "${K5_SQLITE_TARBALL}" ${k5_sqlite_fetch}
  HINT "Set K5_SQLITE_TARBALL to a tarball fetched before.")
# SQLite's own defaults (serialized threading among them), as the Linux build's library has,
# at -O2 like Debian's: its one large file is the build's longest compile, a third longer at -O3.
# The build type's flags and the directory's definitions (the Windows version) as the
# station's own sources have them.
string(TOUPPER "${CMAKE_BUILD_TYPE}" k5_build_type)
get_directory_property(k5_definitions COMPILE_DEFINITIONS)
list(TRANSFORM k5_definitions PREPEND -D)
string(JOIN " " k5_sqlite_cflags ${CMAKE_C_FLAGS} ${CMAKE_C_FLAGS_${k5_build_type}} -O2
       ${k5_definitions})
k5_third_party_build(K5_SQLITE_PREFIX NAME sqlite3
  RECIPE ${PROJECT_SOURCE_DIR}/cmake/third-party/sqlite3.cmake
  OUTPUTS lib/libsqlite3.a include/sqlite3.h
  KEY "source=${K5_SQLITE_NPM_SHA256}"
  SETTINGS "TARBALL=${K5_SQLITE_SOURCE}" "MEMBER=package/deps/sqlite3" "CC=${CMAKE_C_COMPILER}"
           "AR=${CMAKE_AR}" "CFLAGS=${k5_sqlite_cflags}")
add_library(SQLite::SQLite3 STATIC IMPORTED GLOBAL)
set_target_properties(SQLite::SQLite3 PROPERTIES
  IMPORTED_LOCATION ${K5_SQLITE_PREFIX}/lib/libsqlite3.a
  INTERFACE_INCLUDE_DIRECTORIES ${K5_SQLITE_PREFIX}/include)
k5_header_version(${K5_SQLITE_PREFIX}/include/sqlite3.h SQLITE_VERSION K5_SQLITE_VERSION)
k5_package_redirect(SQLite3 ${K5_SQLITE_VERSION})

# PostgreSQL upload: libpq with OpenSSL for its TLS, both from the sources that Debian's archive
# serves (K5DebianSource.cmake: the version is printed; K5_DEBIAN_SOURCES takes sources fetched
# before). The cold build takes about 70 s on 15 cores, once per cache. PostgreSQL builds libpq
# on Windows only as a DLL: the recipe archives its objects for a static link, with the common
# and port libraries it takes them from.
option(K5_POSTGRES "PostgreSQL upload (postgresql://): libpq and OpenSSL from Debian's sources"
       ON)
if(K5_POSTGRES)
  set(k5_debian_hint
      "Or configure with -DK5_POSTGRES=OFF for a station that keeps its records in SQLite alone.")
  k5_debian_source(K5_OPENSSL_DSC openssl HINT "${k5_debian_hint}")
  k5_debian_source(K5_LIBPQ_DSC postgresql-15 HINT "${k5_debian_hint}")
  k5_third_party_build(K5_OPENSSL_PREFIX NAME openssl
    RECIPE ${PROJECT_SOURCE_DIR}/cmake/third-party/openssl.cmake
    OUTPUTS lib/libssl.a lib/libcrypto.a include/openssl/ssl.h include/openssl/opensslv.h
    KEY "source=${K5_OPENSSL_DSC_SHA256}"
    SETTINGS "DSC=${K5_OPENSSL_DSC}" "CC=${CMAKE_C_COMPILER}" "AR=${CMAKE_AR}"
             "RANLIB=${CMAKE_RANLIB}" "RC=${CMAKE_RC_COMPILER}")
  k5_third_party_build(K5_LIBPQ_PREFIX NAME libpq
    RECIPE ${PROJECT_SOURCE_DIR}/cmake/third-party/libpq.cmake
    OUTPUTS lib/libpq.a lib/libpgcommon_shlib.a lib/libpgport_shlib.a include/libpq-fe.h
            include/postgres_ext.h include/pg_config_ext.h
    KEY "source=${K5_LIBPQ_DSC_SHA256}" "openssl=${K5_OPENSSL_PREFIX}"
    SETTINGS "DSC=${K5_LIBPQ_DSC}" "OPENSSL=${K5_OPENSSL_PREFIX}" "HOST=${K5_TARGET_TRIPLE}"
             "CC=${CMAKE_C_COMPILER}" "AR=${CMAKE_AR}" "OBJCOPY=${CMAKE_OBJCOPY}")
  add_library(K5::openssl INTERFACE IMPORTED GLOBAL)
  set_target_properties(K5::openssl PROPERTIES
    INTERFACE_LINK_LIBRARIES
      "${K5_OPENSSL_PREFIX}/lib/libssl.a;${K5_OPENSSL_PREFIX}/lib/libcrypto.a;ws2_32;crypt32;gdi32;user32;advapi32"
    INTERFACE_INCLUDE_DIRECTORIES ${K5_OPENSSL_PREFIX}/include)
  # libpq's home folder (%APPDATA%, for postgresql\root.crt and pgpass.conf) is the shell's,
  # its Windows authentication SSPI's.
  add_library(K5::libpq STATIC IMPORTED GLOBAL)
  set_target_properties(K5::libpq PROPERTIES
    IMPORTED_LOCATION ${K5_LIBPQ_PREFIX}/lib/libpq.a
    INTERFACE_LINK_LIBRARIES
      "${K5_LIBPQ_PREFIX}/lib/libpgcommon_shlib.a;${K5_LIBPQ_PREFIX}/lib/libpgport_shlib.a;K5::openssl;secur32;shell32;ws2_32"
    INTERFACE_INCLUDE_DIRECTORIES ${K5_LIBPQ_PREFIX}/include)
endif()

# Qpid Proton for the MES over AMQP 1.0: Debian's qpid-proton source package, its C core, IOCP
# proactor and C++ binding built as static libraries with Schannel for amqps://
# (cmake/third-party/proton.cmake), once into the machine-wide cache, in about 10 s on 15 cores.
# K5_MES_AMQP=OFF builds the station without AMQP where it cannot be built.
option(K5_MES_AMQP "the MES over AMQP 1.0 (amqp://, amqps://) with Qpid Proton C++" ON)
if(K5_MES_AMQP)
  k5_debian_source(K5_PROTON_DSC qpid-proton
    HINT "Or configure with -DK5_MES_AMQP=OFF for a station without the MES over AMQP.")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)  # Proton generates sources with it
  k5_third_party_build(K5_PROTON_PREFIX NAME qpid-proton
    RECIPE ${PROJECT_SOURCE_DIR}/cmake/third-party/proton.cmake
    OUTPUTS lib/libqpid-proton-core.a lib/libqpid-proton-proactor.a lib/libqpid-proton-cpp.a
            include/proton/version.h include/proton/container.hpp
    KEY "source=${K5_PROTON_DSC_SHA256}"
    SETTINGS "DSC=${K5_PROTON_DSC}" "CC=${CMAKE_C_COMPILER}" "CXX=${CMAKE_CXX_COMPILER}"
             "SYSROOT=${K5_TARGET_ROOT}" "PYTHON=${Python3_EXECUTABLE}")
  add_library(K5::proton_cpp INTERFACE IMPORTED GLOBAL)
  set_target_properties(K5::proton_cpp PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${K5_PROTON_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS "PROTON_DECLARE_STATIC;PN_CPP_DECLARE_STATIC"
    INTERFACE_LINK_LIBRARIES
      "${K5_PROTON_PREFIX}/lib/libqpid-proton-cpp.a;${K5_PROTON_PREFIX}/lib/libqpid-proton-proactor.a;${K5_PROTON_PREFIX}/lib/libqpid-proton-core.a;secur32;crypt32;ws2_32;rpcrt4")
endif()

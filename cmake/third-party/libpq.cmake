# Builds PostgreSQL's client library libpq for Windows, with OpenSSL, from Debian's source
# package (k5_third_party_build):
#   cmake -DK5_PREFIX=DIR -DK5_WORK=DIR -DDSC=FILE -DOPENSSL=DIR -DHOST=TRIPLE -DCC=COMPILER
#         -DAR=ARCHIVER -DOBJCOPY=OBJCOPY -P libpq.cmake
# OPENSSL holds OpenSSL's static libraries (openssl.cmake). PostgreSQL builds libpq on Windows
# as a DLL only, its libpq.a being the DLL's import library: K5_PREFIX/lib/libpq.a here is an
# archive of libpq's own objects, to be linked with libpgcommon_shlib.a and libpgport_shlib.a
# (PostgreSQL's common and port code as libpq takes it) beside it; the headers are in
# K5_PREFIX/include.
cmake_minimum_required(VERSION 3.25)
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND dpkg-source --no-copy -x ${DSC} ${K5_WORK}/src
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
set(src ${K5_WORK}/src)
execute_process(COMMAND ./configure --host=${HOST} CC=${CC} AR=${AR} --with-ssl=openssl
                        --without-readline --without-zlib --without-icu --without-gssapi
                        --without-ldap CPPFLAGS=-I${OPENSSL}/include LDFLAGS=-L${OPENSSL}/lib
                        "LIBS=-lcrypt32 -lws2_32"
                WORKING_DIRECTORY ${src} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND make -j${jobs} -C src/interfaces/libpq
                WORKING_DIRECTORY ${src} COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
file(GLOB objects ${src}/src/interfaces/libpq/*.o)
# The DLL's version resource stays out.
list(FILTER objects EXCLUDE REGEX "/win32ver\\.o$")
# libpq brings a few pthread functions of its own for Windows, on types of its own: renamed in
# its objects, so that they neither clash with nor bind to the program's pthread library.
set(renames "")
foreach(function self getspecific setspecific mutex_init mutex_lock mutex_unlock)
  list(APPEND renames --redefine-sym pthread_${function}=k5_pq_pthread_${function})
endforeach()
foreach(object IN LISTS objects)
  execute_process(COMMAND ${OBJCOPY} ${renames} ${object} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(MAKE_DIRECTORY ${K5_PREFIX}/lib ${K5_PREFIX}/include)
execute_process(COMMAND ${AR} rcs ${K5_PREFIX}/lib/libpq.a ${objects}
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${src}/src/common/libpgcommon_shlib.a ${K5_PREFIX}/lib/libpgcommon_shlib.a)
file(COPY_FILE ${src}/src/port/libpgport_shlib.a ${K5_PREFIX}/lib/libpgport_shlib.a)
foreach(header src/interfaces/libpq/libpq-fe.h src/interfaces/libpq/libpq-events.h
               src/include/postgres_ext.h src/include/pg_config_ext.h)
  get_filename_component(name ${header} NAME)
  file(COPY_FILE ${src}/${header} ${K5_PREFIX}/include/${name})
endforeach()

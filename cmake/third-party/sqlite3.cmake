# Builds SQLite's single-file source into a static library (k5_third_party_build):
#   cmake -DK5_PREFIX=DIR -DK5_WORK=DIR -DTARBALL=FILE -DMEMBER=PATH -DCC=COMPILER -DAR=ARCHIVER
#         "-DCFLAGS=FLAGS" -P sqlite3.cmake
# TARBALL holds sqlite3.c and sqlite3.h in its folder MEMBER; the library is
# K5_PREFIX/lib/libsqlite3.a, its header K5_PREFIX/include/sqlite3.h.
cmake_minimum_required(VERSION 3.25)
file(ARCHIVE_EXTRACT INPUT ${TARBALL} DESTINATION ${K5_WORK}
     PATTERNS ${MEMBER}/sqlite3.c ${MEMBER}/sqlite3.h)
set(src ${K5_WORK}/${MEMBER})
separate_arguments(flags UNIX_COMMAND "${CFLAGS}")
execute_process(COMMAND ${CC} ${flags} -c ${src}/sqlite3.c -o ${K5_WORK}/sqlite3.o
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
file(MAKE_DIRECTORY ${K5_PREFIX}/lib ${K5_PREFIX}/include)
execute_process(COMMAND ${AR} rcs ${K5_PREFIX}/lib/libsqlite3.a ${K5_WORK}/sqlite3.o
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
file(COPY_FILE ${src}/sqlite3.h ${K5_PREFIX}/include/sqlite3.h)

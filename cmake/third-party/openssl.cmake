# Builds OpenSSL's static libraries for Windows from Debian's source package
# (k5_third_party_build):
#   cmake -DK5_PREFIX=DIR -DK5_WORK=DIR -DDSC=FILE -DCC=COMPILER -DAR=ARCHIVER -DRANLIB=RANLIB
#         -DRC=RESOURCE_COMPILER -P openssl.cmake
# Leaves K5_PREFIX/lib/libssl.a, libcrypto.a and K5_PREFIX/include/openssl/.
cmake_minimum_required(VERSION 3.25)
cmake_host_system_information(RESULT jobs QUERY NUMBER_OF_LOGICAL_CORES)
execute_process(COMMAND dpkg-source --no-copy -x ${DSC} ${K5_WORK}/src
                COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
set(ENV{CC} ${CC})
set(ENV{AR} ${AR})
set(ENV{RANLIB} ${RANLIB})
set(ENV{RC} ${RC})
# The libraries alone, no program, no loadable module, engine or shared object: nothing is
# loaded at run time. The folder of openssl.cnf is Windows' usual one, which only an
# administrator may write to (a folder of this machine's, or one a user may create, would let
# someone else's file configure the station's TLS).
execute_process(COMMAND perl Configure mingw64 no-shared no-module no-engine no-dso no-tests
                        --prefix=${K5_PREFIX} --libdir=lib
                        "--openssldir=C:/Program Files/Common Files/SSL"
                WORKING_DIRECTORY ${K5_WORK}/src COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND make -j${jobs} build_libs
                WORKING_DIRECTORY ${K5_WORK}/src COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND make install_dev
                WORKING_DIRECTORY ${K5_WORK}/src COMMAND_ECHO STDOUT COMMAND_ERROR_IS_FATAL ANY)

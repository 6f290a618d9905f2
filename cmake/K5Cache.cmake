# The machine-wide cache of the builds, shared by every build folder and clone of the project on
# the machine (a developer's builds and CI's clean clone alike): ccache's objects and the
# third-party builds (cmake/K5ThirdParty.cmake). Its folder, outside every work tree:
# K5_CACHE_DIR from the environment, else $XDG_CACHE_HOME/k5, else $HOME/.cache/k5.
if(DEFINED ENV{K5_CACHE_DIR} AND IS_ABSOLUTE "$ENV{K5_CACHE_DIR}")
  set(k5_cache_default "$ENV{K5_CACHE_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND IS_ABSOLUTE "$ENV{XDG_CACHE_HOME}")
  set(k5_cache_default "$ENV{XDG_CACHE_HOME}/k5")
elseif(DEFINED ENV{HOME} AND IS_ABSOLUTE "$ENV{HOME}")
  set(k5_cache_default "$ENV{HOME}/.cache/k5")
else()
  set(k5_cache_default "")
endif()
set(K5_CACHE_DIR "${k5_cache_default}" CACHE PATH
    "The machine-wide cache of compiled objects and third-party builds; empty: none")
option(K5_CCACHE "Compile through ccache when it is installed" ON)
set(K5_CCACHE_MAXSIZE 2G CACHE STRING "The size limit of ccache's part of K5_CACHE_DIR")

# ccache as the launcher of every C and C++ compile, cross builds included. The launcher is a
# script in the build folder that sets this build's settings and runs ccache:
#   base_dir   the source tree: paths below it reach the compiler relative to the build folder,
#              the same in every clone (build/NAME lies below the tree), so clones share hits
#   hash_dir   off, with the source tree's prefix mapped to "." in the debug information: a
#              debug build of another folder hits too and its objects name no folder of its own
#   stats_log  this build folder's own counts (`build/NAME/k5-ccache --show-log-stats`), which
#              other builds sharing the cache do not touch
find_program(K5_CCACHE_PROGRAM ccache)
mark_as_advanced(K5_CCACHE_PROGRAM)
if(K5_CCACHE AND K5_CCACHE_PROGRAM AND K5_CACHE_DIR)
  set(K5_CCACHE_LAUNCHER ${CMAKE_BINARY_DIR}/k5-ccache)
  file(CONFIGURE OUTPUT ${K5_CCACHE_LAUNCHER}.tmp CONTENT [[#!/bin/sh
# Made by cmake/K5Cache.cmake: ccache with this build's settings.
CCACHE_DIR='@K5_CACHE_DIR@/ccache'
CCACHE_BASEDIR='@CMAKE_SOURCE_DIR@'
CCACHE_NOHASHDIR=1
CCACHE_MAXSIZE='@K5_CCACHE_MAXSIZE@'
CCACHE_STATSLOG='@CMAKE_BINARY_DIR@/ccache-stats.log'
export CCACHE_DIR CCACHE_BASEDIR CCACHE_NOHASHDIR CCACHE_MAXSIZE CCACHE_STATSLOG
exec '@K5_CCACHE_PROGRAM@' "$@"
]] @ONLY)
  file(CHMOD ${K5_CCACHE_LAUNCHER}.tmp FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(RENAME ${K5_CCACHE_LAUNCHER}.tmp ${K5_CCACHE_LAUNCHER})
  set(CMAKE_C_COMPILER_LAUNCHER ${K5_CCACHE_LAUNCHER})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${K5_CCACHE_LAUNCHER})
  add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=.)
  message(STATUS "ccache: ${K5_CACHE_DIR}/ccache (limit ${K5_CCACHE_MAXSIZE})")
else()
  file(REMOVE ${CMAKE_BINARY_DIR}/k5-ccache)
  unset(CMAKE_C_COMPILER_LAUNCHER)
  unset(CMAKE_CXX_COMPILER_LAUNCHER)
endif()

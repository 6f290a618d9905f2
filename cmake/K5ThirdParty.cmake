# Third-party sources and their builds, kept in the machine-wide cache (K5_CACHE_DIR, see
# K5Cache.cmake) so that every build folder and clean clone of the machine reuses them:
#   sources/SHA256/FILE  a pinned file, stored under its checksum once it matched
#   builds/NAME-KEY/     a build of a recipe, KEY the hash of everything it was built from, and
#                        its manifest (k5-manifest) naming each file made with its SHA-256,
#                        written last
# Nothing in the cache is taken on trust: a source is checked against its pin each time it is
# used, a build against its manifest (every file there, each of the recorded checksum), and
# whatever does not match is fetched or built again. A build is made under a lock, so that
# builds side by side make it once; one that was interrupted has no manifest and is made again.
# Without a cache folder everything goes to the build folder's third-party/.

if(K5_CACHE_DIR)
  set(K5_THIRD_PARTY_DIR ${K5_CACHE_DIR}/third-party)
else()
  set(K5_THIRD_PARTY_DIR ${CMAKE_BINARY_DIR}/third-party)
endif()
file(MAKE_DIRECTORY ${K5_THIRD_PARTY_DIR}/sources ${K5_THIRD_PARTY_DIR}/builds)

# k5_third_party_source(OUT_VAR NAME FILE SHA256 HEX [FROM PATH] [FETCH COMMAND...] [HINT TEXT])
# Sets OUT_VAR to the cached file FILE whose SHA-256 is HEX. Where the cache lacks it or holds
# another file, it is taken from PATH, else fetched by COMMAND, which is run in an empty folder
# and must leave FILE there; either is checked against HEX before it is stored. TEXT follows a
# failed fetch's error (another way to get the file, say).
function(k5_third_party_source out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;SHA256;FROM;HINT" "FETCH")
  string(TOLOWER "${arg_SHA256}" sha256)
  if(NOT sha256 MATCHES "^[0-9a-f]+$" OR NOT arg_NAME)
    message(FATAL_ERROR "k5_third_party_source: a NAME and its SHA256 are needed")
  endif()
  set(folder ${K5_THIRD_PARTY_DIR}/sources/${sha256})
  set(cached ${folder}/${arg_NAME})
  file(LOCK ${folder}.lock GUARD FUNCTION TIMEOUT 900)
  if(EXISTS ${cached})
    file(SHA256 ${cached} actual)
    if(actual STREQUAL sha256)
      set(${out_var} ${cached} PARENT_SCOPE)
      return()
    endif()
    message(STATUS "${cached}: SHA-256 ${actual}, not the pinned one: fetched again")
  endif()
  file(REMOVE_RECURSE ${folder})
  set(scratch ${folder}.fetch)
  file(REMOVE_RECURSE ${scratch})
  file(MAKE_DIRECTORY ${scratch})
  if(arg_FROM)
    set(candidate ${arg_FROM})
  elseif(arg_FETCH)
    message(STATUS "Fetching ${arg_NAME}")
    execute_process(COMMAND ${arg_FETCH} WORKING_DIRECTORY ${scratch}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      file(REMOVE_RECURSE ${scratch})
      message(FATAL_ERROR "fetching ${arg_NAME} failed (${status}): ${err}\n${arg_HINT}")
    endif()
    set(candidate ${scratch}/${arg_NAME})
  else()
    message(FATAL_ERROR "k5_third_party_source: ${arg_NAME} is not cached, and no FROM or FETCH")
  endif()
  if(NOT EXISTS ${candidate})
    file(REMOVE_RECURSE ${scratch})
    message(FATAL_ERROR "${candidate}: no such file")
  endif()
  file(SHA256 ${candidate} actual)
  if(NOT actual STREQUAL sha256)
    file(REMOVE_RECURSE ${scratch})
    message(FATAL_ERROR "${candidate}: SHA-256 ${actual}, expected the pinned ${sha256}")
  endif()
  file(MAKE_DIRECTORY ${folder})
  file(COPY_FILE ${candidate} ${cached}.part)
  file(RENAME ${cached}.part ${cached})
  file(REMOVE_RECURSE ${scratch})
  set(${out_var} ${cached} PARENT_SCOPE)
endfunction()

# k5_third_party_build(OUT_VAR NAME NAME RECIPE FILE OUTPUTS PATH... [KEY TEXT...]
#                      [SETTINGS VAR=VALUE...])
# Sets OUT_VAR to the folder of a build of NAME, made by the CMake script RECIPE (run as
# `cmake -DK5_PREFIX=FOLDER -DK5_WORK=SCRATCH -DVAR=VALUE... -P RECIPE`), which must leave
# every one of OUTPUTS (paths relative to FOLDER) there. The build's key hashes the recipe's
# text, the SETTINGS, the KEY texts (the sources' checksums, say) and the C compiler (its path,
# identity, version, size and time), so that any change builds anew in a folder of its own.
function(k5_third_party_build out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAME;RECIPE" "OUTPUTS;KEY;SETTINGS")
  if(NOT arg_NAME OR NOT arg_RECIPE OR NOT arg_OUTPUTS)
    message(FATAL_ERROR "k5_third_party_build: NAME, RECIPE and OUTPUTS are needed")
  endif()
  file(SHA256 ${arg_RECIPE} recipe_sha256)
  file(SIZE ${CMAKE_C_COMPILER} compiler_size)
  file(TIMESTAMP ${CMAKE_C_COMPILER} compiler_time "%s" UTC)
  string(JOIN "\n" key_text "name=${arg_NAME}" "recipe=${recipe_sha256}"
         "compiler=${CMAKE_C_COMPILER};${CMAKE_C_COMPILER_ID};${CMAKE_C_COMPILER_VERSION};${compiler_size};${compiler_time}"
         "system=${CMAKE_SYSTEM_NAME};${CMAKE_SYSTEM_PROCESSOR}" "outputs=${arg_OUTPUTS}"
         ${arg_KEY} ${arg_SETTINGS})
  string(SHA256 key "${key_text}")
  string(SUBSTRING ${key} 0 16 short_key)
  set(prefix ${K5_THIRD_PARTY_DIR}/builds/${arg_NAME}-${short_key})
  set(manifest ${prefix}/k5-manifest)

  file(LOCK ${prefix}.lock GUARD FUNCTION TIMEOUT 3600)
  k5_third_party_check(${prefix} ${key} valid)
  if(valid)
    set(${out_var} ${prefix} PARENT_SCOPE)
    return()
  endif()

  message(STATUS "Building ${arg_NAME} into ${prefix}")
  file(REMOVE_RECURSE ${prefix} ${prefix}.work)
  file(MAKE_DIRECTORY ${prefix} ${prefix}.work)
  set(defines "-DK5_PREFIX=${prefix}" "-DK5_WORK=${prefix}.work")
  foreach(setting IN LISTS arg_SETTINGS)
    list(APPEND defines "-D${setting}")
  endforeach()
  execute_process(COMMAND ${CMAKE_COMMAND} ${defines} -P ${arg_RECIPE}
                  RESULT_VARIABLE status OUTPUT_FILE ${prefix}.log ERROR_FILE ${prefix}.log)
  if(NOT status EQUAL 0)
    file(READ ${prefix}.log log)
    file(REMOVE_RECURSE ${prefix})
    message(FATAL_ERROR "building ${arg_NAME} failed (${status}); its log ${prefix}.log:\n${log}")
  endif()
  set(lines "key=${key}")
  foreach(output IN LISTS arg_OUTPUTS)
    if(NOT EXISTS ${prefix}/${output})
      file(REMOVE_RECURSE ${prefix})
      message(FATAL_ERROR "building ${arg_NAME} made no ${output} (log ${prefix}.log)")
    endif()
    file(SHA256 ${prefix}/${output} sha256)
    list(APPEND lines "${sha256} ${output}")
  endforeach()
  file(REMOVE_RECURSE ${prefix}.work)
  string(JOIN "\n" text ${lines})
  file(WRITE ${manifest}.part "${text}\n")
  file(RENAME ${manifest}.part ${manifest})
  set(${out_var} ${prefix} PARENT_SCOPE)
endfunction()

# Whether the build in PREFIX has the manifest of KEY and every file it names, unchanged.
function(k5_third_party_check prefix key out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  if(NOT EXISTS ${prefix}/k5-manifest)
    return()
  endif()
  file(STRINGS ${prefix}/k5-manifest lines)
  list(POP_FRONT lines first)
  if(NOT first STREQUAL "key=${key}" OR NOT lines)
    return()
  endif()
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([0-9a-f]+) (.+)$")
      return()
    endif()
    set(expected ${CMAKE_MATCH_1})
    set(file ${prefix}/${CMAKE_MATCH_2})
    if(NOT EXISTS ${file})
      message(STATUS "${file} is missing: built again")
      return()
    endif()
    file(SHA256 ${file} actual)
    if(NOT actual STREQUAL expected)
      message(STATUS "${file} changed since it was built: built again")
      return()
    endif()
  endforeach()
  set(${out_var} TRUE PARENT_SCOPE)
endfunction()

# Debian source packages for the third-party builds (K5ThirdParty.cmake), fetched at configure
# time by `apt-get source --download-only` through an apt configuration of the cache's own:
# deb-src lines for each Debian archive and suite the machine's apt takes its packages from
# (its own suite, updates and security updates), signed by Debian's archive keyring, with lists
# of their own. The machine's apt sources, lists and caches are untouched, and it works as root
# and as a user.
#
# apt checks every file it fetches against the archive's signed indices, so no version is
# pinned here: the build takes the version the archive serves and prints it (a suite's sources
# are replaced with each security update, and a pin would break every cold build after one).
# The files are kept in the cache as sources/debian/PACKAGE_VERSION/ and checked against the
# signed indices' checksums each time they are used. The lists are refreshed when a day old, or
# when the archive no longer serves the version they name.
#
# K5_DEBIAN_SOURCES names a folder of source packages fetched before (each .dsc with the files
# it names), for a machine without the archive: the newest version of a package there is taken,
# its files checked against its .dsc.
#
# k5_debian_source(OUT_VAR PACKAGE [HINT TEXT])
#   OUT_VAR          the package's .dsc, the files it names beside it
#   OUT_VAR_VERSION  its version, such as 15.20-0+deb12u1
#   OUT_VAR_SHA256   the .dsc's SHA-256, which covers every file (a key for k5_third_party_build)
# TEXT follows a failed fetch's error (another way to build without the package, say). A recipe
# unpacks the source with `dpkg-source -x DSC FOLDER` (Debian's patches applied).

include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/K5ThirdParty.cmake)

set(K5_DEBIAN_SOURCES "" CACHE PATH
    "A folder of Debian source packages fetched before; empty: fetched with apt-get source")
set(K5_DEBIAN_KEYRING /usr/share/keyrings/debian-archive-keyring.gpg CACHE FILEPATH
    "The keyring that Debian's archive is signed with")

function(k5_debian_source out_var package)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "HINT" "")
  if(K5_DEBIAN_SOURCES)
    k5_debian_source_local(${package} dsc version)
  else()
    k5_debian_source_fetch(${package} dsc version "${arg_HINT}")
  endif()
  file(SHA256 ${dsc} sha256)
  message(STATUS "Debian's source package ${package} ${version}")
  set(${out_var} ${dsc} PARENT_SCOPE)
  set(${out_var}_VERSION ${version} PARENT_SCOPE)
  set(${out_var}_SHA256 ${sha256} PARENT_SCOPE)
endfunction()

# The newest PACKAGE in K5_DEBIAN_SOURCES, its files checked against its .dsc.
function(k5_debian_source_local package dsc_var version_var)
  file(GLOB candidates ${K5_DEBIAN_SOURCES}/${package}_*.dsc)
  set(best "")
  set(best_version "")
  foreach(candidate IN LISTS candidates)
    get_filename_component(name ${candidate} NAME)
    string(REGEX REPLACE "^${package}_(.+)\\.dsc$" "\\1" version ${name})
    if(best)
      execute_process(COMMAND dpkg --compare-versions ${version} gt ${best_version}
                      RESULT_VARIABLE newer)
      if(NOT newer EQUAL 0)
        continue()
      endif()
    endif()
    set(best ${candidate})
    set(best_version ${version})
  endforeach()
  if(NOT best)
    message(FATAL_ERROR "K5_DEBIAN_SOURCES (${K5_DEBIAN_SOURCES}) holds no ${package}_*.dsc")
  endif()
  # The files of Checksums-Sha256, each line " HEX SIZE NAME".
  file(STRINGS ${best} lines)
  set(in_section FALSE)
  set(checked 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Checksums-Sha256:")
      set(in_section TRUE)
    elseif(in_section AND line MATCHES "^ ([0-9a-f]+) [0-9]+ ([^ /]+)$")
      k5_debian_check_file(${K5_DEBIAN_SOURCES}/${CMAKE_MATCH_2} ${CMAKE_MATCH_1} ok)
      if(NOT ok)
        message(FATAL_ERROR "${K5_DEBIAN_SOURCES}/${CMAKE_MATCH_2}: missing, or not the file "
                "that ${best} names")
      endif()
      math(EXPR checked "${checked} + 1")
    elseif(in_section AND NOT line MATCHES "^ ")
      set(in_section FALSE)
    endif()
  endforeach()
  if(checked EQUAL 0)
    message(FATAL_ERROR "${best} names no file with its SHA-256")
  endif()
  set(${dsc_var} ${best} PARENT_SCOPE)
  set(${version_var} ${best_version} PARENT_SCOPE)
endfunction()

# Whether FILE exists with the SHA-256 HEX.
function(k5_debian_check_file file sha256 out_var)
  set(${out_var} FALSE PARENT_SCOPE)
  if(EXISTS ${file})
    file(SHA256 ${file} actual)
    if(actual STREQUAL sha256)
      set(${out_var} TRUE PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The apt configuration of the cache's own, made (or refreshed) under its lock.
function(k5_debian_apt options_var refresh)
  set(apt ${K5_THIRD_PARTY_DIR}/debian-apt)
  file(MAKE_DIRECTORY ${apt}/lists/partial ${apt}/parts ${apt}/cache/archives/partial)
  if(NOT EXISTS ${K5_DEBIAN_KEYRING})
    message(FATAL_ERROR "Debian's archive keyring ${K5_DEBIAN_KEYRING} is missing "
            "(debian-archive-keyring)")
  endif()
  set(options -o Dir::Etc::sourcelist=${apt}/sources.list -o Dir::Etc::sourceparts=${apt}/parts
      -o Dir::State::Lists=${apt}/lists -o Dir::Cache=${apt}/cache
      -o Dir::Etc::preferencesparts=${apt}/parts -o Dir::Etc::preferences=${apt}/preferences
      # Methods run as this user: _apt, apt's own, may not write into the cache.
      -o APT::Sandbox::User=root -o Debug::NoLocking=true)
  set(${options_var} ${options} PARENT_SCOPE)

  # Every archive and suite of Debian's that the machine's apt takes binary packages from.
  # (One whose lists name another origin is left out; before the machine's first apt-get update
  # the lists name none.)
  execute_process(COMMAND apt-get indextargets
                          --format "$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)"
                          "Target-Of: deb" "Identifier: Packages"
                  OUTPUT_VARIABLE lines RESULT_VARIABLE status)
  string(REPLACE "\n" ";" lines "${lines}")
  set(targets "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([a-z]+://[^ ]+ [^ ]+ [^ ]+) ?(Debian)?$")
      list(APPEND targets "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES targets)
  list(SORT targets)
  if(NOT status EQUAL 0 OR NOT targets)
    message(FATAL_ERROR "apt names no Debian archive on this machine: set K5_DEBIAN_SOURCES to "
            "a folder of source packages fetched before")
  endif()
  set(text "")
  foreach(target IN LISTS targets)
    string(APPEND text "deb-src [signed-by=${K5_DEBIAN_KEYRING}] ${target}\n")
  endforeach()
  set(sources_changed TRUE)
  if(EXISTS ${apt}/sources.list)
    file(READ ${apt}/sources.list old)
    if(old STREQUAL text)
      set(sources_changed FALSE)
    endif()
  endif()
  if(sources_changed)
    file(WRITE ${apt}/sources.list "${text}")
  endif()

  set(stamp ${apt}/updated)
  set(stale TRUE)
  if(EXISTS ${stamp} AND NOT sources_changed AND NOT refresh)
    file(TIMESTAMP ${stamp} updated "%s" UTC)
    string(TIMESTAMP now "%s" UTC)
    math(EXPR age "${now} - ${updated}")
    if(age LESS 86400 AND age GREATER_EQUAL 0)
      set(stale FALSE)
    endif()
  endif()
  if(stale)
    message(STATUS "Updating the lists of Debian's source packages (${apt})")
    execute_process(COMMAND apt-get ${options} -q update RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    # apt-get update exits 0 on a list it could not fetch or check; it tells on stderr.
    if(NOT status EQUAL 0 OR err MATCHES "(^|\n)(E:|W: (Failed|GPG|An error|The repository))")
      message(FATAL_ERROR "apt-get update of Debian's source lists failed (${status}):\n${err}\n"
              "Set K5_DEBIAN_SOURCES to a folder of source packages fetched before.")
    endif()
    file(TOUCH ${stamp})
  endif()
endfunction()

# The version of PACKAGE that the archive serves, fetched into the cache where it is not there.
function(k5_debian_source_fetch package dsc_var version_var hint)
  set(lock ${K5_THIRD_PARTY_DIR}/debian-apt.lock)
  file(LOCK ${lock} GUARD FUNCTION TIMEOUT 900)
  foreach(attempt 1 2)
    if(attempt EQUAL 1)
      k5_debian_apt(options FALSE)
    else()
      k5_debian_apt(options TRUE)
    endif()
    # The files of the newest source, each line "'URI' NAME SIZE SHA256:HEX".
    execute_process(COMMAND apt-get ${options} -q source --print-uris --only-source ${package}
                    OUTPUT_VARIABLE listing ERROR_VARIABLE err RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      if(attempt EQUAL 1)
        continue()
      endif()
      message(FATAL_ERROR "Debian's archive serves no source package ${package} (${status}): "
              "${err}\n${hint}")
    endif()
    string(REGEX MATCHALL "'[^'\n]+' [^ \n]+ [0-9]+ SHA256:[0-9a-f]+" entries "${listing}")
    set(names "")
    set(dsc "")
    foreach(entry IN LISTS entries)
      string(REGEX MATCH "' ([^ ]+) [0-9]+ SHA256:([0-9a-f]+)$" _ "${entry}")
      set(name ${CMAKE_MATCH_1})
      list(APPEND names ${name})
      set(sha256_${name} ${CMAKE_MATCH_2})
      if(name MATCHES "^${package}_.+\\.dsc$")
        set(dsc ${name})
      endif()
    endforeach()
    string(REGEX REPLACE "^${package}_(.+)\\.dsc$" "\\1" version "${dsc}")
    if(NOT dsc)
      message(FATAL_ERROR "apt-get source --print-uris ${package} named no .dsc with its "
              "SHA-256:\n${listing}")
    endif()
    set(folder ${K5_THIRD_PARTY_DIR}/sources/debian/${package}_${version})
    set(complete TRUE)
    foreach(name IN LISTS names)
      k5_debian_check_file(${folder}/${name} ${sha256_${name}} ok)
      if(NOT ok)
        set(complete FALSE)
      endif()
    endforeach()
    if(complete)
      break()
    endif()

    message(STATUS "Fetching Debian's source package ${package} ${version}")
    set(scratch ${folder}.fetch)
    file(REMOVE_RECURSE ${scratch})
    file(MAKE_DIRECTORY ${scratch})
    execute_process(COMMAND apt-get ${options} -q source --download-only --only-source
                            ${package}=${version}
                    WORKING_DIRECTORY ${scratch} RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
      file(REMOVE_RECURSE ${scratch})
      if(attempt EQUAL 1)
        continue()  # the lists may name a version the archive replaced since
      endif()
      message(FATAL_ERROR "apt-get source ${package}=${version} failed (${status}): ${err}\n"
              "Set K5_DEBIAN_SOURCES to a folder of source packages fetched before. ${hint}")
    endif()
    foreach(name IN LISTS names)
      k5_debian_check_file(${scratch}/${name} ${sha256_${name}} ok)
      if(NOT ok)
        file(REMOVE_RECURSE ${scratch})
        message(FATAL_ERROR "apt-get source ${package}=${version} left no ${name} of the "
                "SHA-256 the archive's index names")
      endif()
    endforeach()
    file(REMOVE_RECURSE ${folder})
    file(RENAME ${scratch} ${folder})
    break()
  endforeach()
  set(${dsc_var} ${folder}/${dsc} PARENT_SCOPE)
  set(${version_var} ${version} PARENT_SCOPE)
endfunction()

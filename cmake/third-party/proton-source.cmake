# Debian's qpid-proton source package for the Windows build (included by K5WindowsLibraries.cmake):
# sets K5_PROTON_DSC to its .dsc, the files it names beside it.
#
# Fetched by `apt-get source --download-only` through an apt configuration of the build folder's
# own (deb-src lines for the machine's Debian suite, its updates and its security updates, signed
# by Debian's archive keyring; the machine's apt sources and lists untouched). apt checks each
# file against the archive's signed indices, so the build takes the version the archive serves
# (a suite's sources are replaced with each security update) and prints it. The files are kept in
# the machine-wide cache's sources/debian/, and a build folder fetches once; K5_PROTON_DSC set by
# hand takes a .dsc fetched before, for a machine without the archive.

set(K5_PROTON_DSC "" CACHE FILEPATH
    "Debian's qpid-proton .dsc, its files beside it; empty: fetched with apt-get source")
if(NOT K5_PROTON_DSC AND K5_PROTON_FETCHED_DSC AND EXISTS "${K5_PROTON_FETCHED_DSC}")
  set(K5_PROTON_DSC ${K5_PROTON_FETCHED_DSC})
elseif(NOT K5_PROTON_DSC)
  file(STRINGS /etc/os-release k5_codename REGEX "^VERSION_CODENAME=")
  string(REGEX REPLACE "^VERSION_CODENAME=\"?([a-z]+)\"?$" "\\1" k5_codename "${k5_codename}")
  set(k5_keyring /usr/share/keyrings/debian-archive-keyring.gpg)
  if(NOT k5_codename OR NOT EXISTS ${k5_keyring})
    message(FATAL_ERROR "Proton's sources are fetched from Debian's archive, and this machine's "
            "suite or Debian's archive keyring was not found. Set K5_PROTON_DSC to a qpid-proton "
            ".dsc fetched before, or K5_MES_AMQP=OFF for a station without AMQP.")
  endif()
  set(k5_apt ${CMAKE_BINARY_DIR}/debian-apt)
  file(MAKE_DIRECTORY ${k5_apt}/lists/partial ${k5_apt}/parts ${k5_apt}/cache/archives/partial)
  set(k5_deb_src "deb-src [signed-by=${k5_keyring}]")
  file(WRITE ${k5_apt}/sources.list
       "${k5_deb_src} http://deb.debian.org/debian ${k5_codename} main\n"
       "${k5_deb_src} http://deb.debian.org/debian ${k5_codename}-updates main\n"
       "${k5_deb_src} http://deb.debian.org/debian-security ${k5_codename}-security main\n")
  set(k5_apt_options -o Dir::Etc::sourcelist=${k5_apt}/sources.list
      -o Dir::Etc::sourceparts=${k5_apt}/parts -o Dir::State::Lists=${k5_apt}/lists
      -o Dir::Cache=${k5_apt}/cache -o Debug::NoLocking=true -o APT::Sandbox::User=root)
  set(k5_sources ${K5_THIRD_PARTY_DIR}/sources/debian/qpid-proton)
  file(MAKE_DIRECTORY ${k5_sources})
  file(LOCK ${k5_sources}.lock TIMEOUT 900)
  message(STATUS "Fetching Debian's qpid-proton source package (${k5_codename})")
  execute_process(COMMAND apt-get ${k5_apt_options} update RESULT_VARIABLE k5_status
                  OUTPUT_QUIET ERROR_VARIABLE k5_error)
  if(k5_status EQUAL 0)
    execute_process(COMMAND apt-get ${k5_apt_options} source --download-only qpid-proton
                    WORKING_DIRECTORY ${k5_sources} RESULT_VARIABLE k5_status
                    OUTPUT_VARIABLE k5_output ERROR_VARIABLE k5_error)
  endif()
  file(LOCK ${k5_sources}.lock RELEASE)
  if(NOT k5_status EQUAL 0)
    message(FATAL_ERROR "apt-get source qpid-proton failed (${k5_status}): ${k5_error}\n"
            "Set K5_PROTON_DSC to a qpid-proton .dsc fetched before, or K5_MES_AMQP=OFF for a "
            "station without AMQP.")
  endif()
  # The .dsc that apt took: the newest one there (others are of versions fetched before).
  file(GLOB k5_dscs ${k5_sources}/qpid-proton_*.dsc)
  list(SORT k5_dscs COMPARE NATURAL ORDER DESCENDING)
  list(GET k5_dscs 0 K5_PROTON_DSC)
  set(K5_PROTON_FETCHED_DSC ${K5_PROTON_DSC} CACHE INTERNAL "the .dsc fetched by apt-get source")
endif()
if(NOT EXISTS "${K5_PROTON_DSC}")
  message(FATAL_ERROR "K5_PROTON_DSC: ${K5_PROTON_DSC}: no such file")
endif()
file(STRINGS ${K5_PROTON_DSC} k5_version REGEX "^Version: ")
string(REPLACE "Version: " "" K5_PROTON_DEBIAN_VERSION "${k5_version}")
file(SHA256 ${K5_PROTON_DSC} K5_PROTON_DSC_SHA256)
message(STATUS "Qpid Proton: Debian's qpid-proton ${K5_PROTON_DEBIAN_VERSION} "
        "(${K5_PROTON_DSC}, SHA-256 ${K5_PROTON_DSC_SHA256})")

# Installation and packages: the programs and their manual pages, as a Debian
# package on Linux and a zip of the .exe files for Windows.
include(GNUInstallDirs)

set(mappack_programs mappack)
if(TARGET mappack-open)
  list(APPEND mappack_programs mappack-open)
endif()
install(TARGETS ${mappack_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  # Debian keeps manual pages compressed; -n leaves the time out so builds repeat.
  set(pages)
  foreach(program IN LISTS mappack_programs)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${program}.1 > ${page}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${program}.1 VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME mappack)
set(CPACK_PACKAGE_VENDOR "mappack developers")
set(CPACK_PACKAGE_CONTACT "mappack developers <mappack@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "package map directories into sealed files, and open them")
set(CPACK_PACKAGE_DESCRIPTION "mappack writes a stored zip archive of a map directory and seals it with
AES-256-GCM; mappack-open verifies, lists and extracts such packages.")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # The shared libraries the programs link, as dpkg-shlibdeps finds them.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

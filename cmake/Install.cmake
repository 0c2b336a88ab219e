# Installation and packages: the programs and their manual pages, libmappack
# (shared and static, <mappack.h>, pkg-config and CMake files, its manual
# page), as three Debian packages on Linux and a zip for Windows.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(mappack_programs mappack)
if(TARGET mappack-open)
  list(APPEND mappack_programs mappack-open)
endif()
install(TARGETS ${mappack_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# The library: the runtime part alone, and what building against it takes.
install(TARGETS mappack_shared EXPORT mappackTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(TARGETS mappack_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/mappack.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

set(cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mappack)
install(EXPORT mappackTargets NAMESPACE mappack:: DESTINATION ${cmake_dir} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/mappackConfig.cmake.in
  ${CMAKE_BINARY_DIR}/mappackConfig.cmake INSTALL_DESTINATION ${cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/mappackConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/mappackConfig.cmake ${CMAKE_BINARY_DIR}/mappackConfigVersion.cmake
        DESTINATION ${cmake_dir} COMPONENT development)

# pkg-config: relative to where the file lies, so any prefix works. Static
# linking takes the libraries behind the crypto and CRC-32 interfaces too.
file(RELATIVE_PATH MAPPACK_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" MAPPACK_PC_TO_PREFIX "${MAPPACK_PC_TO_PREFIX}")
set(pc_libs)
if(MAPPACK_CRYPTO STREQUAL "openssl")
  list(APPEND pc_libs -lcrypto)
endif()
if(MAPPACK_CRC32 STREQUAL "libdeflate")
  list(APPEND pc_libs -ldeflate)
endif()
# Patches' streams are deflated, whatever computes the CRC-32.
list(APPEND pc_libs -lz)
if(MAPPACK_CRYPTO STREQUAL "gcrypt" OR MAPPACK_CRC32 STREQUAL "gcrypt")
  list(APPEND pc_libs -lgcrypt -lgpg-error)
endif()
if(WIN32)
  list(APPEND pc_libs -lws2_32 -lbcrypt -lntdll -lstdc++ -lpthread)
  # dllimport unless linked statically.
  set(MAPPACK_PC_CFLAGS_PRIVATE -DMAPPACK_STATIC)
else()
  list(APPEND pc_libs -lstdc++ -lm -lpthread)
  set(MAPPACK_PC_CFLAGS_PRIVATE)
endif()
list(JOIN pc_libs " " MAPPACK_PC_LIBS_PRIVATE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/mappack.pc.in ${CMAKE_BINARY_DIR}/mappack.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/mappack.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(NOT WIN32)
  # Debian keeps manual pages compressed; -n leaves the time out so builds repeat.
  set(pages)
  foreach(page IN ITEMS mappack.1 mappack-open.1 libmappack.3)
    set(out ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${out}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND pages ${out})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${pages})
  install(FILES ${CMAKE_BINARY_DIR}/man/mappack.1.gz ${CMAKE_BINARY_DIR}/man/mappack-open.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT programs)
  install(FILES ${CMAKE_BINARY_DIR}/man/libmappack.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
endif()

set(CPACK_PACKAGE_CONTACT "mappack developers <maintainers@mappack.dev>")
if(NOT WIN32)
  # Bash completion, and what Debian wants in every package's documentation:
  # the licence as a machine-readable copyright file, and the changelog.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/mappack
                ${PROJECT_SOURCE_DIR}/packaging/bash-completion/mappack-open
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT programs)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(FIND "${licence}" "Permission is hereby granted" start)
  string(SUBSTRING "${licence}" ${start} -1 licence)
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " MAPPACK_LICENCE_TEXT "${licence}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${CMAKE_BINARY_DIR}/debian/copyright @ONLY)
  set(changelog ${CMAKE_BINARY_DIR}/debian/changelog.Debian.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/debian/changelog > ${changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
  add_custom_target(debian_changelog ALL DEPENDS ${changelog})
  set(components programs runtime development)
  set(debs mappack libmappack1 libmappack-dev)
  foreach(component deb IN ZIP_LISTS components debs)
    install(FILES ${CMAKE_BINARY_DIR}/debian/copyright ${changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${deb} COMPONENT ${component})
    configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides.in
                   ${CMAKE_BINARY_DIR}/debian/lintian/${deb} @ONLY)
    install(FILES ${CMAKE_BINARY_DIR}/debian/lintian/${deb}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  endforeach()
else()
  # The zip's own README for Windows users, and the licence, with CR LF.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${CMAKE_BINARY_DIR}/windows/README.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/windows/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/windows/README.txt ${CMAKE_BINARY_DIR}/windows/LICENSE.txt
          DESTINATION . COMPONENT programs)
endif()

set(CPACK_PACKAGE_NAME mappack)
set(CPACK_PACKAGE_VENDOR "mappack developers")
set(CPACK_STRIP_FILES ON)
# Whatever the umask of whoever runs cpack.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x86_64)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  # A Debian revision (packaging/debian/changelog): the packaging is not the
  # upstream source, so its changelog is changelog.Debian.gz.
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  # Split as Debian splits a library: the programs, the runtime library and
  # its -dev part.
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL programs runtime development)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_NAME mappack)
  set(CPACK_DEBIAN_PROGRAMS_PACKAGE_SECTION utils)
  # Each description's first line is its package's synopsis: no
  # CPACK_PACKAGE_DESCRIPTION_SUMMARY, which CPack would put before all three.
  set(CPACK_DEBIAN_PROGRAMS_DESCRIPTION "package map directories into sealed files, and open them
mappack writes a stored zip archive of a map directory and seals it with
AES-256-GCM; mappack-open verifies, lists and extracts such packages.")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libmappack1)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "read packages made by mappack - shared library
libmappack opens packages sealed by mappack, checks them, and reads any range
of any entry in place, decrypting only what is asked for. It also rebuilds a
package from the one before it and a patch.")
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libmappack-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libmappack1 (= ${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE})")
  set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "read packages made by mappack - development files
The header <mappack.h>, the static library, pkg-config and CMake files and
the manual page for building programs against libmappack.")
  # The shared libraries each package's files link, as dpkg-shlibdeps finds
  # them; the runtime library tells others which version they need.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/symbols
                                                 ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/packaging/debian/drop-ldconfig-scripts.cmake)
endif()
include(CPack)

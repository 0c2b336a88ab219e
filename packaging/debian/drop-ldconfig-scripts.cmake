# Run by cpack after it made the .debs. For a shared library in /usr/lib
# CPack writes a postinst and a postrm that call ldconfig; Debian has the
# package activate dpkg's ldconfig trigger instead (its triggers file), so
# those two scripts go and the package is built again around the same files.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree ${CPACK_TOPLEVEL_DIRECTORY}/relink)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb -R ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  if(EXISTS ${tree}/DEBIAN/triggers)
    foreach(script postinst postrm)
      if(EXISTS ${tree}/DEBIAN/${script})
        file(READ ${tree}/DEBIAN/${script} text)
        if(NOT text MATCHES "^#!/bin/sh[\n\t ]*set -e[\n\t ]*if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then[\n\t ]*ldconfig[\n\t ]*fi[\n\t ]*$")
          message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig:\n${text}")
        endif()
        file(REMOVE ${tree}/DEBIAN/${script})
      endif()
    endforeach()
    execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b ${tree} ${deb}
                    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()

# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the staging tree of the .deb, after the install rules
# and before the package is made. Debian wants programs stripped of debugging symbols and of the
# sections no one reads at run time, manual pages and changelogs gzipped, and a copyright file
# beside the changelog, and the lintian overrides of doc/debian/lintian-overrides (each with its
# reason); a plain `cmake --install` is left as it is.

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
set(docs "${root}/share/doc/${CPACK_PACKAGE_NAME}")

# -n leaves the name and time stamp out of the header, so the same input packs to the same bytes.
function(gzip_best path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${path}")
  endif()
endfunction()

# Stripped as Debian's dh_strip does it: symbols and debugging data, and the .comment and .note
# sections.
file(GLOB programs "${root}/games/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND strip --remove-section=.comment --remove-section=.note "${program}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "strip failed on ${program}")
  endif()
endforeach()

file(GLOB pages "${root}/share/man/man6/*.6")
foreach(page IN LISTS pages)
  gzip_best("${page}")
endforeach()

file(MAKE_DIRECTORY "${docs}")
file(COPY "${CPACK_MARROWVEX_DEBIAN_DIR}/copyright" "${CPACK_MARROWVEX_DEBIAN_DIR}/changelog"
     DESTINATION "${docs}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip_best("${docs}/changelog")

file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
configure_file("${CPACK_MARROWVEX_DEBIAN_DIR}/lintian-overrides"
               "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}" COPYONLY)
file(CHMOD "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}"
     PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The practice server and the meeting place as systemd units, which nothing enables or starts on
# install, and their settings. They sit outside the /usr prefix.
set(top "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(MAKE_DIRECTORY "${top}/lib/systemd/system" "${top}/etc/default")
foreach(service IN ITEMS marrowvex-bot marrowvex-server)
  configure_file("${CPACK_MARROWVEX_DEBIAN_DIR}/${service}.service"
                 "${top}/lib/systemd/system/${service}.service" COPYONLY)
  configure_file("${CPACK_MARROWVEX_DEBIAN_DIR}/${service}.default"
                 "${top}/etc/default/${service}" COPYONLY)
  file(CHMOD "${top}/lib/systemd/system/${service}.service" "${top}/etc/default/${service}"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()

# The install made its folders under the packaging machine's umask, which could be 027 or 077;
# the package's folders are 0755 whatever it was.
file(CHMOD_RECURSE "${top}/lib" "${top}/etc" "${root}"
     DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

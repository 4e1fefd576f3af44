# Install rules and the Debian package.
#
# `cmake --install` puts the game where Debian puts games: the program, its computer player
# marrowvex-bot and the meeting place marrowvex-server in <prefix>/games, their manual pages in
# <prefix>/share/man/man6. `cpack` (run in the build directory) turns the same install into
# marrowvex_<version>_<arch>.deb under /usr, with the systemd units of both servers (not enabled)
# and their settings in /etc/default.
# cmake/debian-staging.cmake then brings the staging tree to what Debian wants (stripped programs,
# gzipped manual pages, copyright and changelog, modes that do not depend on the umask), so a
# plain install stays exactly the files above. A package build takes its compiler and linker
# flags from `dpkg-buildflags`, which add Debian's hardening (scripts/package-check.sh shows how).

install(TARGETS marrowvex marrowvex-bot marrowvex-server RUNTIME DESTINATION games)
install(FILES ${PROJECT_SOURCE_DIR}/doc/marrowvex.6 ${PROJECT_SOURCE_DIR}/doc/marrowvex-bot.6
        ${PROJECT_SOURCE_DIR}/doc/marrowvex-server.6 DESTINATION share/man/man6)

# The staging script below needs CPACK_PRE_BUILD_SCRIPTS; without it the package would lack its
# copyright and changelog, so older CMake gets no package at all.
if(CMAKE_VERSION VERSION_LESS 3.19)
  message(STATUS "No .deb package: it needs CMake 3.19 or newer")
  return()
endif()

set(MARROWVEX_MAINTAINER "Marrowvex maintainers <maintainers@marrowvex.example>"
    CACHE STRING "Maintainer field of the Debian package: Name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME marrowvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MARROWVEX_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Love, Death or Zombies for two players over TCP")
# CPack puts the summary above this text and indents it as the control file wants; the lines are
# broken here because it does not wrap them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Marrowvex is a console game for two people on two machines. One instance"
  "hosts a game on a TCP port, the other joins it by address and port, and the"
  "host's user decides whether to play with the client that connected."
  "."
  "Every round both players pick Love, Death or Zombies: Love beats Zombies,"
  "Death beats Love and Zombies beat Death. Each side shows how the clash went"
  "and keeps the running score until one of the players leaves."
  "."
  "marrowvex-bot is a computer player for practice: it hosts games for one"
  "client after another, or joins a host, and learns its opponent's habits."
  "."
  "marrowvex-server lets two players meet when neither can reach the other,"
  "such as on two home networks: both join it as clients on a port they agree"
  "on, and it pairs them and relays their rounds, sending each pick on only"
  "once both are in.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries from the built program, so Depends follows the SFML and C++
# runtime the package was really linked against.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

set(CPACK_MARROWVEX_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/doc/debian)
# The servers' settings are the admin's: dpkg keeps an edited copy on upgrade.
set(control_extra ${PROJECT_BINARY_DIR}/debian-control)
file(WRITE ${control_extra}/conffiles
     "/etc/default/marrowvex-bot\n" "/etc/default/marrowvex-server\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${control_extra}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-staging.cmake)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/fuzz-out/")

include(CPack)

# Install rules.
#
# `cmake --install` puts the game where Debian puts games: the program, its computer player
# marrowvex-bot and the meeting place marrowvex-server in <prefix>/games, their manual pages in
# <prefix>/share/man/man6. The Debian package (debian/, built by scripts/package.sh) installs
# through these same rules; debhelper adds the rest (units, settings, copyright, changelog).

install(TARGETS marrowvex marrowvex-bot marrowvex-server RUNTIME DESTINATION games)
install(FILES ${PROJECT_SOURCE_DIR}/doc/marrowvex.6 ${PROJECT_SOURCE_DIR}/doc/marrowvex-bot.6
        ${PROJECT_SOURCE_DIR}/doc/marrowvex-server.6 DESTINATION share/man/man6)

# The Windows package: `cpack -G ZIP` in the cross build folder makes marrowvex-<version>-win64.zip
# with marrowvex.exe, marrowvex-bot.exe, marrowvex-server.exe and README.txt (CR LF line ends, as
# Notepad wants them) in one folder.
# scripts/build-windows.sh then gives its entries fixed time stamps.

set(MARROWVEX_README_TXT ${PROJECT_BINARY_DIR}/README.txt)
file(READ ${PROJECT_SOURCE_DIR}/doc/windows/README.txt MARROWVEX_README_TEXT)
string(REPLACE "\n" "\r\n" MARROWVEX_README_TEXT "${MARROWVEX_README_TEXT}")
file(WRITE ${MARROWVEX_README_TXT} "${MARROWVEX_README_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/doc/windows/README.txt)

install(TARGETS marrowvex marrowvex-bot marrowvex-server RUNTIME DESTINATION .)
install(FILES ${MARROWVEX_README_TXT} DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME marrowvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME marrowvex-${PROJECT_VERSION}-win64)
include(CPack)

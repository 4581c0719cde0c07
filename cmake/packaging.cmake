# Packages, made with `cmake --build BUILD --target package`:
#   Linux:   a .deb of vellumtide-publish with a sample nginx configuration
#            that the tool itself generated (nginx-config).
#   Windows: a ZIP of vellumtide-updater.exe and its copy InstallUpdate.exe,
#            to put beside the game.
# Only these are installed; the libraries, tests and benchmarks are not.
set(VELLUMTIDE_PACKAGE_VERSION "1.0.0" CACHE STRING "version of the packages")

set(CPACK_PACKAGE_NAME vellumtide-publish)
set(CPACK_PACKAGE_VENDOR "Vellumtide")
set(CPACK_PACKAGE_VERSION ${VELLUMTIDE_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Vellumtide developers <dev@vellumtide.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "packs, serves and signs Vellumtide game updates")

if(WIN32)
  set(CPACK_PACKAGE_NAME vellumtide-updater)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "the Vellumtide game updater")
  # The installer hand-off starts InstallUpdate.exe beside the game, so both
  # lie at the top of the archive.
  install(PROGRAMS $<TARGET_FILE:vellumtide-updater>
                   ${CMAKE_BINARY_DIR}/programs/updater/InstallUpdate.exe
          DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_PACKAGE_FILE_NAME
      vellumtide-updater-${VELLUMTIDE_PACKAGE_VERSION}-windows)
elseif(TARGET vellumtide-publish)
  install(TARGETS vellumtide-publish RUNTIME DESTINATION bin)
  # The sample is the tool's own output, so it never drifts from the code.
  set(nginx_sample ${CMAKE_BINARY_DIR}/vellumtide-nginx.conf.example)
  add_custom_command(
    OUTPUT ${nginx_sample}
    COMMAND sh -c "\"$1\" nginx-config --site /srv/vellumtide > \"$2\""
            sh $<TARGET_FILE:vellumtide-publish> ${nginx_sample}
    DEPENDS vellumtide-publish
    COMMENT "Generating the sample nginx configuration"
    VERBATIM)
  add_custom_target(vellumtide_nginx_sample ALL DEPENDS ${nginx_sample})
  install(FILES ${nginx_sample} DESTINATION share/doc/vellumtide-publish)
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION games)
  # Library dependencies read from the binary by dpkg-shlibdeps.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS nginx)
  # push runs it as a program; everything else works without it.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS rclone)
endif()

include(CPack)

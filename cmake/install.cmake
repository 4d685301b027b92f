# What `cmake --install` puts where, and the Debian package built from it by CPack. The
# completion scripts and man pages are written at build time by the built programs, so they
# always match the command tree.
include(GNUInstallDirs)

set(ORBELIN_COMPLETIONS ${CMAKE_BINARY_DIR}/share/completions)
set(ORBELIN_MAN ${CMAKE_BINARY_DIR}/share/man/man1)
# Each program's scripts for bash, zsh and fish, written by the program itself.
set(ORBELIN_COMPLETION_FILES)
foreach(program orbelin orbelin-sandbox)
  set(scripts ${ORBELIN_COMPLETIONS}/${program} ${ORBELIN_COMPLETIONS}/_${program}
              ${ORBELIN_COMPLETIONS}/${program}.fish)
  add_custom_command(
    OUTPUT ${scripts}
    COMMAND sh ${CMAKE_SOURCE_DIR}/cmake/completions.sh $<TARGET_FILE:${program}>
            ${ORBELIN_COMPLETIONS}
    DEPENDS ${program} ${CMAKE_SOURCE_DIR}/cmake/completions.sh
    COMMENT "Writing the completion scripts of ${program}"
    VERBATIM)
  list(APPEND ORBELIN_COMPLETION_FILES ${scripts})
endforeach()
# The sandbox's pages in a folder of their own: each run removes the pages it did not write.
set(ORBELIN_SANDBOX_MAN ${CMAKE_BINARY_DIR}/share/man/sandbox)
add_custom_command(
  OUTPUT ${ORBELIN_SANDBOX_MAN}.stamp
  COMMAND orbelin-sandbox __man ${ORBELIN_SANDBOX_MAN}
  COMMAND ${CMAKE_COMMAND} -E touch ${ORBELIN_SANDBOX_MAN}.stamp
  DEPENDS orbelin-sandbox
  COMMENT "Writing the sandbox's man pages"
  VERBATIM)
add_custom_command(
  OUTPUT ${ORBELIN_MAN}.stamp
  COMMAND orbelin-gendocs man ${ORBELIN_MAN}
  COMMAND ${CMAKE_COMMAND} -E touch ${ORBELIN_MAN}.stamp
  DEPENDS orbelin-gendocs
  COMMENT "Writing the man pages"
  VERBATIM)
add_custom_target(orbelin_docs ALL
  DEPENDS ${ORBELIN_COMPLETION_FILES} ${ORBELIN_MAN}.stamp ${ORBELIN_SANDBOX_MAN}.stamp)

install(TARGETS orbelin orbelin-sandbox RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Where orbelin looks for the whole program: ../libexec/orbelin from its own folder.
install(TARGETS orbelin-core RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/orbelin)
install(FILES ${ORBELIN_COMPLETIONS}/orbelin ${ORBELIN_COMPLETIONS}/orbelin-sandbox
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${ORBELIN_COMPLETIONS}/_orbelin ${ORBELIN_COMPLETIONS}/_orbelin-sandbox
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${ORBELIN_COMPLETIONS}/orbelin.fish ${ORBELIN_COMPLETIONS}/orbelin-sandbox.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(DIRECTORY ${ORBELIN_MAN}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1")
install(DIRECTORY ${ORBELIN_SANDBOX_MAN}/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        FILES_MATCHING PATTERN "*.1")
file(GLOB ORBELIN_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${ORBELIN_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/reference DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orbelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command-line client of the orbelin cloud service")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "Signs users and service principals in, keeps the session safely on disk, and manages "
  "instances, storage, networks, images, apps, tenants and app services. Includes "
  "orbelin-sandbox, a local stand-in for the service.")
set(CPACK_PACKAGE_CONTACT "orbelin maintainers <maintainers@orbelin.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_ORBELIN_PROGRAMS ${CMAKE_BINARY_DIR}/orbelin ${CMAKE_BINARY_DIR}/orbelin-core
    ${CMAKE_BINARY_DIR}/orbelin-sandbox)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/deb_depends.cmake)
# libcurl is opened at run time (dlopen), so dpkg-shlibdeps cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88)")
# libjq is opened the same way, on the first --jq only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion, libjq1")
include(CPack)

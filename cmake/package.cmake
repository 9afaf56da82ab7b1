# The Debian package: `cmake --build --preset release --target package` makes
# vexa-adapter_VERSION_amd64.deb in the build directory. It holds the two programs (stripped),
# a systemd unit that runs the service as its own system account (made by postinst), the docs
# and a man page for each program made from its --help by help2man.
#
# The package's files are a component of their own, left out of a plain `cmake --install`: the
# unit goes to /lib/systemd/system, which only a package may own.

include(GNUInstallDirs)

# Whoever hands the package on names themselves here (-DADAPTER_PACKAGE_MAINTAINER=...).
set(ADAPTER_PACKAGE_MAINTAINER "vexa_adapter developers <vexa-adapter@example.org>"
    CACHE STRING "The package's Maintainer field and changelog signature")
set(package_files_component debian)
set(man_directory "${CMAKE_CURRENT_BINARY_DIR}/man")

find_program(HELP2MAN_EXECUTABLE help2man)
find_program(GZIP_EXECUTABLE gzip)
if(HELP2MAN_EXECUTABLE AND GZIP_EXECUTABLE)
  # help2man runs PROGRAM --help and --version; vexa_call has no --version, so it is given.
  set(man_pages)
  foreach(program vexa_adapter vexa_call)
    if(program STREQUAL vexa_adapter)
      set(summary "serve a Java repository to coding agents, editors and scripts")
      set(version_option)
    else()
      set(summary "send one request to vexa_adapter, or bridge it to MCP clients")
      set(version_option "--version-string=${PROJECT_VERSION}")
    endif()
    set(page "${man_directory}/${program}.1")
    add_custom_command(
      OUTPUT "${page}.gz"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${man_directory}"
      # No locale: help2man would otherwise ask the program for translations it does not have.
      COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
              ${HELP2MAN_EXECUTABLE} --no-info --no-discard-stderr --section=1
              "--name=${summary}" ${version_option} "--output=${page}" $<TARGET_FILE:${program}>
      COMMAND ${GZIP_EXECUTABLE} -9n -f "${page}"
      DEPENDS ${program}
      COMMENT "Making the man page of ${program}"
      VERBATIM)
    list(APPEND man_pages "${page}.gz")
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${man_pages})
  install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT ${package_files_component} EXCLUDE_FROM_ALL)
else()
  install(CODE "message(FATAL_ERROR \"the package needs help2man and gzip for its man pages: \"
                \"scripts/setup.sh installs them\")"
          COMPONENT ${package_files_component} EXCLUDE_FROM_ALL)
endif()

# The packaged unit: the installed program, the package's account, the example's hardening.
set(VEXA_ADAPTER_BINARY "/usr/bin/vexa_adapter")
set(UNIT_HEADER "# vexa_adapter as installed by the vexa-adapter package, which enables and starts it.
# Override settings with `systemctl edit vexa-adapter` (Environment=VEXA_ADAPTER_...).")
set(UNIT_USER "# The package's own account, made by its postinst; its home is the working directory.
# Give it write access to the repositories it serves (a shared group), or set User= to their
# owner with `systemctl edit vexa-adapter`.
User=vexa-adapter
Group=vexa-adapter")
configure_file(packaging/vexa-adapter.service
               "${CMAKE_CURRENT_BINARY_DIR}/debian/vexa-adapter.service" @ONLY)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/debian/vexa-adapter.service"
        DESTINATION /lib/systemd/system
        COMPONENT ${package_files_component} EXCLUDE_FROM_ALL)

# The changelog that every package carries (changelog.gz: a native package has no other).
string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian"
"vexa-adapter (${PROJECT_VERSION}) unstable; urgency=medium

  * Built from the vexa_adapter repository; see its history for the changes.

 -- ${ADAPTER_PACKAGE_MAINTAINER}  ${changelog_date}
")
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz"
  COMMAND ${GZIP_EXECUTABLE} -9n -c "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian"
          > "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz"
  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.Debian"
  VERBATIM)
add_custom_target(debian_changelog ALL
                  DEPENDS "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz")

set(doc_directory "${CMAKE_INSTALL_DATADIR}/doc/vexa-adapter")
install(FILES README.md docs/protocol.md docs/agents.md docs/performance.md docs/performance.svg
              packaging/debian/copyright
              "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz"
        DESTINATION ${doc_directory}
        COMPONENT ${package_files_component} EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vexa-adapter)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vexa_adapter developers")
set(CPACK_PACKAGE_CONTACT "${ADAPTER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the programs and the package's own files: not the example unit of a plain install.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL programs ${package_files_component})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "maps, searches and patches Java repositories for local coding agents")
# CPack puts the summary first and indents these lines; an empty line separates paragraphs.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"vexa_adapter is a small local network service through which coding agents,
editors and scripts inspect and edit a Java repository: it maps classes and
methods, resolves names, reports changed files and applies search/replace
patches with a backup. Clients speak newline-delimited JSON over TCP.

The package runs it as a systemd service on 127.0.0.1:8787, under its own
system account, and ships vexa_call, its command-line client and MCP bridge.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

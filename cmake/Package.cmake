# What a Debian system gets: the manual page, the three completion scripts,
# install() rules and a CPack DEB package
# (tarvelnost-cli_<version>_amd64.deb, `ninja package` in a release build).

include(GNUInstallDirs)
set(_gen ${CMAKE_BINARY_DIR}/share)
file(MAKE_DIRECTORY ${_gen})

# The manual page, from its scdoc source; the date is the source's last
# change so that a rebuild gives the same bytes.
find_program(TARVELNOST_SCDOC scdoc)
set(_man ${_gen}/tarvelnost-cli.1)
if(TARVELNOST_SCDOC)
  add_custom_command(
    OUTPUT ${_man}
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0
            ${CMAKE_COMMAND} -DSCDOC=${TARVELNOST_SCDOC} -DIN=${CMAKE_SOURCE_DIR}/doc/tarvelnost-cli.1.scd
            -DOUT=${_man} -P ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/doc/tarvelnost-cli.1.scd ${CMAKE_SOURCE_DIR}/cmake/manpage.cmake
    COMMENT "Rendering the manual page"
    VERBATIM)
  add_custom_command(
    OUTPUT ${_man}.gz
    COMMAND ${TARVELNOST_GZIP} -9 -n -c ${_man} > ${_man}.gz
    DEPENDS ${_man})
else()
  message(WARNING "scdoc not found: the manual page is not built (scripts/install-deps.sh installs it)")
endif()

# The completion scripts, as the program prints them.
set(_completions ${_gen}/tarvelnost-cli.bash ${_gen}/_tarvelnost-cli ${_gen}/tarvelnost-cli.fish)
add_custom_command(
  OUTPUT ${_completions}
  COMMAND tarvelnost-cli completion bash > ${_gen}/tarvelnost-cli.bash
  COMMAND tarvelnost-cli completion zsh > ${_gen}/_tarvelnost-cli
  COMMAND tarvelnost-cli completion fish > ${_gen}/tarvelnost-cli.fish
  DEPENDS tarvelnost-cli
  COMMENT "Writing the shell completion scripts")

# Debian's changelog for the package, compressed as policy wants it.
string(TIMESTAMP _changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.in ${_gen}/changelog @ONLY)
add_custom_command(
  OUTPUT ${_gen}/changelog.gz
  COMMAND ${TARVELNOST_GZIP} -9 -n -c ${_gen}/changelog > ${_gen}/changelog.gz
  DEPENDS ${_gen}/changelog)

set(_docs_out ${_completions} ${_gen}/changelog.gz)
if(TARVELNOST_SCDOC)
  list(APPEND _docs_out ${_man}.gz)
endif()
add_custom_target(docs ALL DEPENDS ${_docs_out})

# Directories in the package are 0755 whatever the builder's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS tarvelnost-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARVELNOST_SCDOC)
  install(FILES ${_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${_gen}/tarvelnost-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME tarvelnost-cli)
install(FILES ${_gen}/_tarvelnost-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${_gen}/tarvelnost-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright ${_gen}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarvelnost-cli)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvelnost-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvelnost CLI developers <cli@tarvelnost.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Tarvelnost proxy service")
# The long description; CPack puts the summary above it as the synopsis.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tarvelnost-cli signs a subscriber in to the provider's panel, downloads the
subscription and runs it with the mihomo proxy core carried inside the
executable. It switches nodes and rule/global mode over the core's
controller, takes over the system's traffic with TUN, runs as a systemd
service and points the GNOME desktop proxy at the core.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# libc6 with its version from dpkg-shlibdeps; libcurl4 is opened at run
# time (dlopen), which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcap2-bin, sudo")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libglib2.0-bin")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

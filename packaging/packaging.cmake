# Install layout, man page, bash completion, example units and the Debian
# package. Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

set(_pkg "${CMAKE_SOURCE_DIR}/packaging")
set(_out "${CMAKE_BINARY_DIR}/packaging")
file(MAKE_DIRECTORY "${_out}")

# Sanitized test builds run their tools at build time too; leaks of a short
# tool run are not what those builds look for.
set(_run_env ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0 COLUMNS=80 LC_ALL=C.UTF-8)

# The completion script and the option list come from the option table itself.
add_executable(zelnor-options "${_pkg}/zelnor_options.cc")
target_compile_options(zelnor-options PRIVATE ${ZELNOR_WARNINGS})
target_link_libraries(zelnor-options PRIVATE zelnor::app)

add_custom_command(OUTPUT "${_out}/zelnor.bash"
  COMMAND ${_run_env} $<TARGET_FILE:zelnor-options> bash > "${_out}/zelnor.bash"
  DEPENDS zelnor-options
  COMMENT "Making the bash completion from the option table")

# The man page: the program's own --help and --version through help2man, with
# the hand-written sections of zelnor.h2m.
find_program(HELP2MAN help2man)
find_program(GZIP gzip REQUIRED)
if(HELP2MAN)
  # help2man runs the program with --help and --version and nothing else; the
  # wrapper turns zelnor's version line into the "NAME VERSION" it reads.
  file(GENERATE OUTPUT "${_out}/zelnor-for-help2man"
    CONTENT "#!/bin/sh\nexec '${_pkg}/help2man-version.sh' '$<TARGET_FILE:zelnor>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                     WORLD_EXECUTE)
  # help2man joins a word that the help broke at a hyphen ("as-" and "is"
  # became "asis"): the help goes to it unwrapped, and man wraps the page.
  add_custom_command(OUTPUT "${_out}/zelnor.1" "${_out}/zelnor.1.gz"
    COMMAND ${_run_env} COLUMNS=10000 ${HELP2MAN} --no-info --section=1 --source=zelnor
            "--name=keep local copies of iCloud Photos libraries in step"
            "--include=${_pkg}/zelnor.h2m" "--output=${_out}/zelnor.1" "${_out}/zelnor-for-help2man"
    COMMAND ${GZIP} -9nc "${_out}/zelnor.1" > "${_out}/zelnor.1.gz"
    DEPENDS zelnor "${_pkg}/zelnor.h2m" "${_pkg}/help2man-version.sh"
    COMMENT "Making the man page with help2man")
  set(_man "${_out}/zelnor.1.gz")
else()
  message(WARNING "help2man not found: no man page (scripts/install-deps --package installs it)")
endif()

add_custom_command(OUTPUT "${_out}/changelog.gz"
  COMMAND ${GZIP} -9nc "${_pkg}/changelog" > "${_out}/changelog.gz"
  DEPENDS "${_pkg}/changelog")

add_custom_target(zelnor-docs ALL DEPENDS "${_out}/zelnor.bash" ${_man} "${_out}/changelog.gz")

install(TARGETS zelnor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY "${CMAKE_SOURCE_DIR}/data/" DESTINATION ${CMAKE_INSTALL_DATADIR}/zelnor)
if(_man)
  install(FILES "${_man}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES "${_out}/zelnor.bash" DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME zelnor)
install(FILES "${_pkg}/copyright" "${_out}/changelog.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES "${_pkg}/zelnor@.timer" "${_pkg}/zelnor.env"
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# The units name the installed program, and the prefix is only known when
# installing (cmake --install --prefix, or /usr inside the package).
install(CODE "
  foreach(_unit zelnor@.service zelnor-once@.service)
    set(BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${_pkg}/\${_unit}.in\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples/\${_unit}\" @ONLY)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}/examples/\${_unit}\")
  endforeach()
")

# cpack -G DEB in the build folder: zelnor_<version>_<arch>.deb.
set(CPACK_PACKAGE_NAME zelnor)
set(CPACK_PACKAGE_VENDOR "The zelnor developers")
set(CPACK_PACKAGE_CONTACT "zelnor maintainers <zelnor@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep local copies of iCloud Photos libraries in step")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time for the keyring, so the library scan cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsecret-1-0")
# CPack puts the summary first and indents the paragraphs as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"zelnor copies the photos and videos of one or more iCloud Photos accounts
into local folders and keeps those copies in step with the cloud. It signs
in with the Apple ID password and a two-factor code, keeps the session on
disk so that later runs need neither, and downloads every photo, video and
live-photo video under predictable names into dated folders.

It runs once or in a watch loop for several accounts, with a small local
web page for entering passwords and codes and following progress, and can
write EXIF dates and XMP sidecar files. Example systemd units are included.")
include(CPack)

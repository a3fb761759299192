# The Debian package: `cpack` in the build folder (scripts/package.sh does it) makes
# velmo_<version>_<arch>.deb with the program, its window module, launcher, icons, AppStream
# metainfo, man page, shell completion and the systemd user unit of the headless mode. Depends
# comes from the shared libraries the program links (dpkg-shlibdeps).
set(VELMO_PACKAGE_MAINTAINER "Velmo developers <velmo@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

find_program(RSVG_CONVERT rsvg-convert)
find_program(GZIP_PROGRAM gzip)
if(NOT RSVG_CONVERT OR NOT GZIP_PROGRAM)
  message(STATUS "rsvg-convert or gzip missing: the Debian package cannot be made (scripts/setup.sh installs them)")
  return()
endif()

set(pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(pkg_out ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${pkg_out})

# Texts that carry the version.
configure_file(${pkg_src}/velmo.1 ${pkg_out}/velmo.1 @ONLY)
configure_file(${pkg_src}/net.velmo.Velmo.metainfo.xml ${pkg_out}/net.velmo.Velmo.metainfo.xml @ONLY)
configure_file(${pkg_src}/changelog.in ${pkg_out}/changelog @ONLY)

# Compressed without names or times, so the same tree gives the same bytes.
set(generated ${pkg_out}/velmo.1.gz ${pkg_out}/changelog.gz)
add_custom_command(OUTPUT ${pkg_out}/velmo.1.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${pkg_out}/velmo.1 > ${pkg_out}/velmo.1.gz
  DEPENDS ${pkg_out}/velmo.1 VERBATIM)
add_custom_command(OUTPUT ${pkg_out}/changelog.gz
  COMMAND ${GZIP_PROGRAM} -9nc ${pkg_out}/changelog > ${pkg_out}/changelog.gz
  DEPENDS ${pkg_out}/changelog VERBATIM)

set(VELMO_ICON_SIZES 16 24 32 48 64 128 256 512)
foreach(size IN LISTS VELMO_ICON_SIZES)
  set(png ${pkg_out}/icons/${size}/velmo.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${pkg_out}/icons/${size}
    COMMAND ${RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${pkg_src}/velmo.svg
    DEPENDS ${pkg_src}/velmo.svg VERBATIM)
  list(APPEND generated ${png})
  install(FILES ${png} DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(velmo_package_files ALL DEPENDS ${generated})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(TARGETS velmo RUNTIME DESTINATION bin)
# The native window, opened by the program from its private library folder only when it shows a
# window (not a library for others: no ldconfig, no shlibs entry).
if(TARGET velmo_window)
  install(TARGETS velmo_window LIBRARY DESTINATION ${VELMO_MODULE_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
# Desktop notices, opened the same way by a run that shows its page on a display.
if(TARGET velmo_notify)
  install(TARGETS velmo_notify LIBRARY DESTINATION ${VELMO_MODULE_DIR}
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()
install(FILES ${pkg_src}/net.velmo.Velmo.desktop DESTINATION share/applications)
install(FILES ${pkg_out}/net.velmo.Velmo.metainfo.xml DESTINATION share/metainfo)
install(FILES ${pkg_src}/velmo.svg DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${pkg_out}/velmo.1.gz DESTINATION share/man/man1)
install(FILES ${pkg_src}/velmo.service DESTINATION lib/systemd/user)
# Shell completion, where bash-completion and zsh look for it.
install(FILES ${CMAKE_SOURCE_DIR}/data/completion/velmo.bash
        DESTINATION share/bash-completion/completions RENAME velmo)
install(FILES ${CMAKE_SOURCE_DIR}/data/completion/_velmo DESTINATION share/zsh/vendor-completions)
install(FILES ${pkg_src}/copyright ${pkg_out}/changelog.gz DESTINATION share/doc/velmo)

# cpack packs what is built; it does not build the tests and benchmarks first (scripts/package.sh
# builds everything, the package check runs after the build).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VERSION ${VELMO_VERSION_FULL})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CONTACT "${VELMO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# CPack indents the long description and turns the empty line into the paragraph mark.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "share files between the computers and phones of a LAN
Every computer running Velmo shares the files its user picks (with an optional
expiry) and announces them to the other computers of the local network. Velmo
lists every host and its shares, searches them all at once and downloads
several files side by side, with stop and resume. Phones open a small page by
scanning a QR code to download files or send files to a computer.

Velmo runs in a window, in the browser, or headless as a systemd user service,
and has a command line to share, search and fetch files.")
include(CPack)

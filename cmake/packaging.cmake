# What an operator installs, as `cmake --install` lays it out: the programs and, on Linux, what a
# desktop and Debian expect beside them. CPack makes the Debian package of it; scripts/package.sh
# makes the Windows zip and installer of the Windows build's.

if(WIN32)
  install(TARGETS kpx-emulator kpxctl RUNTIME DESTINATION .)
  if(TARGET kpx-emulator-console)
    install(TARGETS kpx-emulator-console RUNTIME DESTINATION .)
  endif()
  # CRLF, and a byte-order mark in the file itself: without it Notepad may read the Russian half
  # in the ANSI code page.
  configure_file(${CMAKE_SOURCE_DIR}/packaging/windows/README.txt ${CMAKE_BINARY_DIR}/packaging/README.txt @ONLY
                 NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/README.txt DESTINATION .)
  return()
endif()

find_program(KPX_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(KPX_HELP2MAN help2man REQUIRED)
find_program(KPX_GZIP gzip REQUIRED)

set(KPX_PACKAGE_CONTACT "KPX emulator developers <kpx-emulator@example.org>"
    CACHE STRING "Who answers for the packages: a name and a mail address")
set(linux_dir ${CMAKE_SOURCE_DIR}/packaging/linux)
set(made_dir ${CMAKE_BINARY_DIR}/packaging)
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/kpx-emulator)
set(made_files)

install(TARGETS kpx-emulator kpxctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${linux_dir}/kpx-emulator.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The window's own icon, drawn at the sizes that menus and docks ask for.
set(app_svg ${CMAKE_SOURCE_DIR}/src/app/icons/128_plug.svg)
install(FILES ${app_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps RENAME kpx-emulator.svg)
foreach(size 16 24 32 48 64 128 256)
  set(png ${made_dir}/icons/${size}x${size}/kpx-emulator.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${made_dir}/icons/${size}x${size}
    COMMAND ${KPX_RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${app_svg}
    DEPENDS ${app_svg}
    VERBATIM)
  list(APPEND made_files ${png})
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()

# The manual pages from the programs' own --help, so that they tell the options the programs
# take, with the files, examples and references added from the .h2m files.
foreach(program kpx-emulator kpxctl)
  set(page ${made_dir}/${program}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${KPX_HELP2MAN} --no-info --locale=C.UTF-8 --version-string=${PROJECT_VERSION}
            --include=${linux_dir}/${program}.h2m --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${KPX_GZIP} -9nf ${page}
    DEPENDS ${program} ${linux_dir}/${program}.h2m
    VERBATIM)
  list(APPEND made_files ${page}.gz)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()

string(TIMESTAMP KPX_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${linux_dir}/changelog.in ${made_dir}/changelog @ONLY)
add_custom_command(
  OUTPUT ${made_dir}/changelog.gz
  COMMAND ${KPX_GZIP} -9nkf ${made_dir}/changelog
  DEPENDS ${made_dir}/changelog
  VERBATIM)
list(APPEND made_files ${made_dir}/changelog.gz)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${linux_dir}/copyright ${made_dir}/changelog.gz DESTINATION ${doc_dir})

# The service that serves one line per instance, where systemd looks for the system's units, and its
# options' example beside the files that an operator writes.
find_package(PkgConfig REQUIRED)
pkg_get_variable(KPX_SYSTEMD_UNIT_DIR systemd systemdsystemunitdir)
if(NOT KPX_SYSTEMD_UNIT_DIR)
  message(FATAL_ERROR "systemd's pkg-config file names no unit folder: scripts/install-deps.sh installs systemd")
endif()
set(KPX_CONF_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/kpx-emulator)
set(KPX_BIN_DIR ${CMAKE_INSTALL_FULL_BINDIR})
set(KPX_DOC_DIR ${CMAKE_INSTALL_PREFIX}/${doc_dir})
configure_file(${linux_dir}/kpx-emulator@.service.in ${made_dir}/kpx-emulator@.service @ONLY)
install(FILES ${made_dir}/kpx-emulator@.service DESTINATION ${KPX_SYSTEMD_UNIT_DIR})
install(FILES ${linux_dir}/example.conf DESTINATION ${KPX_CONF_DIR})
# An operator's edits to the example outlive an upgrade, as for every file under /etc.
file(WRITE ${made_dir}/conffiles "${KPX_CONF_DIR}/example.conf\n")

add_custom_target(kpx_package_files ALL DEPENDS ${made_files})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kpx-emulator)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KPX_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "emulator of the KPX serial memory device")
# Wrapped as Debian wants it: CPack keeps the lines as they are.
set(CPACK_PACKAGE_DESCRIPTION
    "Stands in for the KPX, the small serial memory device from which a pump-station
controller takes its firmware and to which it hands its event journals. The
device memory lives in three image files that survive restarts.

kpx-emulator serves the controller on a serial port, in an operator window or
without one, and loads firmware and journal files into the images; kpxctl plays
the controller's side of the line, to check the emulator or a device from a
terminal or a script.")
# The package's files go where the build's prefix says, which the programs know: an installed
# program keeps no images in its own folder.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${made_dir}/conffiles)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
include(CPack)

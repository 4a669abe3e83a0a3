# Install rules and the Debian package: the command under its own name, a systemd
# unit that nothing enables by itself, the engine's address in /etc/default.
include(GNUInstallDirs)

install(PROGRAMS $<TARGET_FILE:decoder> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${DECODER_COMMAND_NAME})
install(FILES packaging/telemetry-decoder.service DESTINATION lib/systemd/system)
install(FILES packaging/default DESTINATION /etc/default RENAME telemetry-decoder)
install(FILES README.md packaging/copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/telemetry-decoder)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telemetry-decoder)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "telemetry-decoder developers <telemetry-decoder@localhost>"
    CACHE STRING "The Debian package's Maintainer")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "telemetry decoder for an AGWPE packet engine")
# The long description, below the summary; CPack indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Connects to a packet engine such as Dire Wolf, UZ7HO SoundModem or AGWPE over
its AGWPE TCP/IP interface, decodes the telemetry block of every AX.25 frame
whose destination begins with QX7T and keeps the 43-line report tm.tmp up to
date; optionally it keeps a CSV history of every frame.
.
The systemd unit telemetry-decoder.service is installed but not enabled: set
the engine's host and port in /etc/default/telemetry-decoder, then run
systemctl enable --now telemetry-decoder.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS direwolf)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps knows only this machine's own libraries; these are what it finds
  # for the native build, with the ARM unwinder's newer libgcc on armhf.
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${DECODER_DEB_ARCHITECTURE})
  if(DECODER_DEB_ARCHITECTURE STREQUAL "armhf")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.5), libstdc++6 (>= 5)")
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5)")
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)

# cmake --install: the daemon, its annotated configuration under /etc/kelvane-ws-bridged
# (with the default prefix /usr; <prefix>/etc otherwise), the systemd unit and the
# README. CPack makes the Debian package of the same files: `cpack -G DEB` in the build
# directory (scripts/package).
include(GNUInstallDirs)
set(KELVANE_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/kelvane-ws-bridged")

set(KELVANE_CONFIG_FILE "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kelvane-ws-bridged/kelvane-ws-bridged.yaml")
configure_file("${CMAKE_SOURCE_DIR}/packaging/kelvane-ws-bridged.service.in"
               "${CMAKE_BINARY_DIR}/packaging/kelvane-ws-bridged.service" @ONLY)

install(TARGETS kelvane-ws-bridged RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CMAKE_SOURCE_DIR}/examples/kelvane-ws-bridged.yaml"
        DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/kelvane-ws-bridged")
install(FILES "${CMAKE_BINARY_DIR}/packaging/kelvane-ws-bridged.service"
        DESTINATION lib/systemd/system)
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION "${KELVANE_DOCDIR}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane-ws-bridged)
set(CPACK_PACKAGE_VERSION "1.0.0~rc1")
set(CPACK_PACKAGE_CONTACT "kelvane-ws-bridged developers <kelvane-ws-bridged@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WebSocket and browser clients to a DDS domain")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_SOURCE_DIR}/packaging/debian/postinst" "${CMAKE_SOURCE_DIR}/packaging/debian/prerm"
    "${CMAKE_SOURCE_DIR}/packaging/debian/postrm" "${CMAKE_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

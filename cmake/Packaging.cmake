# Installation layout for the gateway box and the Debian package (cpack -G DEB in the build folder).
include(GNUInstallDirs)
install(TARGETS kestor-modbus-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/modbus-server.yaml DESTINATION /etc/kestor-modbus-server
        PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kestor-modbus-server.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY DESTINATION /var/lib/kestor-modbus-server
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestor-modbus-server)
set(CPACK_PACKAGE_VERSION ${KESTOR_VERSION})
set(CPACK_PACKAGE_CONTACT "kestor <support@kestor.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LoRaWAN (ChirpStack v3) to Modbus RTU gateway daemon")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The dependencies are dpkg-shlibdeps' reading of the binary's libraries: for a cross build, run
# cpack with DEB_HOST_ARCH set to the target (`make package ARCH=...` does), so that it reads them
# with the target's objdump and among the target's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KESTOR_DEB_ARCH)  # set by the cross toolchain files, cmake/cross/
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KESTOR_DEB_ARCH})
endif()
set(CPACK_STRIP_FILES ON)  # no debug info on the box
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

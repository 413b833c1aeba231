# Debian packages through CPack: one package per component.
#   libtunlink1     the shared library
#   libtunlink-dev  headers, the unversioned link, pkg-config and CMake files
#   tunlink         the host program, its unit, man page and example settings
#   ravuz-server    the rendezvous server, its unit, man page and example settings
#   dozizezir       the player (desktop entry and icon are installed by player/)
set(tl_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(tl_pkg_version 0.1.0)
set(tl_pkg_release 1)
set(tl_unitdir lib/systemd/system)

# Man pages and changelogs are shipped compressed, the way Debian wants them.
function(tl_gzip_file src dst)
  add_custom_command(OUTPUT ${dst}
    COMMAND gzip -9nc ${src} > ${dst}
    DEPENDS ${src} VERBATIM)
endfunction()

set(tl_gz_files)
foreach(page tunlink.1 ravuz-server.1 DozIzezir.1 dozizezir-media.1)
  tl_gzip_file(${tl_pkg}/man/${page} ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
  list(APPEND tl_gz_files ${CMAKE_BINARY_DIR}/packaging/${page}.gz)
endforeach()
tl_gzip_file(${tl_pkg}/debian/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
list(APPEND tl_gz_files ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
add_custom_target(tl_package_files ALL DEPENDS ${tl_gz_files})

# Every package carries its copyright file and changelog.
function(tl_package_docs component package)
  install(FILES ${tl_pkg}/debian/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# The library: versioned file and SONAME link here, the bare .so for developers.
if(TARGET tunlink)
  install(TARGETS tunlink EXPORT tunlinkTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
  install(FILES include/tunlink.h include/tunlink_api.h include/ravuz_client.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tunlink COMPONENT dev)
  install(EXPORT tunlinkTargets NAMESPACE tunlink:: FILE tunlinkTargets.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tunlink COMPONENT dev)
  include(CMakePackageConfigHelpers)
  configure_package_config_file(${tl_pkg}/tunlinkConfig.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/tunlinkConfig.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tunlink)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/tunlinkConfigVersion.cmake
    VERSION ${tl_pkg_version} COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/tunlinkConfig.cmake
    ${CMAKE_BINARY_DIR}/packaging/tunlinkConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/tunlink COMPONENT dev)
  configure_file(${tl_pkg}/tunlink.pc.in ${CMAKE_BINARY_DIR}/packaging/tunlink.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/tunlink.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
  tl_package_docs(lib libtunlink1)
  tl_package_docs(dev libtunlink-dev)
endif()

if(TARGET tunlink-host)
  install(TARGETS tunlink-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/tunlink.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT host)
  install(FILES ${tl_pkg}/systemd/tunlink@.service DESTINATION ${tl_unitdir} COMPONENT host)
  install(FILES ${tl_pkg}/examples/tunlink.toml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tunlink/examples COMPONENT host)
  tl_package_docs(host tunlink)
endif()

if(TARGET ravuz-server)
  install(TARGETS ravuz-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/ravuz-server.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)
  install(FILES ${tl_pkg}/systemd/ravuz-server.service DESTINATION ${tl_unitdir}
    COMPONENT server)
  install(FILES ${tl_pkg}/examples/ravuz-server.toml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ravuz-server/examples COMPONENT server)
  tl_package_docs(server ravuz-server)
endif()

if(TARGET DozIzezir)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/DozIzezir.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT player)
  tl_package_docs(player dozizezir)
endif()

# The media service installs its program itself (component media).
if(TARGET dozizezir-media)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/dozizezir-media.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT media)
  install(FILES ${tl_pkg}/systemd/dozizezir-media.service DESTINATION ${tl_unitdir}
    COMPONENT media)
  tl_package_docs(media dozizezir-media)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tunlink)
set(CPACK_PACKAGE_VERSION ${tl_pkg_version})
set(CPACK_PACKAGE_VENDOR "DozIzezir and libtunlink maintainers")
set(CPACK_PACKAGE_CONTACT "DozIzezir and libtunlink maintainers <maintainers@users.noreply.c-seed-b52b1bac.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${tl_pkg_release})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://c-seed-b52b1bac.example/tunlink")
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL lib dev host server)
if(TARGET DozIzezir)
  list(APPEND CPACK_COMPONENTS_ALL player)
endif()
if(TARGET dozizezir-media)
  list(APPEND CPACK_COMPONENTS_ALL media)
endif()

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libtunlink1)
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# Only the library package has a shared object: shlibs for it, and the
# ldconfig trigger instead of maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${tl_pkg}/debian/libtunlink1/triggers
  ${tl_pkg}/debian/libtunlink1/postinst ${tl_pkg}/debian/libtunlink1/postrm)
set(CPACK_COMPONENT_LIB_DESCRIPTION "TCP port mapping over a rendezvous server - shared library
libtunlink maps TCP ports of a remote machine to local ports, relayed
through a rendezvous server or carried directly over UDP, with its own
sequencing, acknowledgement, retransmission and flow control, and
end-to-end encryption between hosts that pin each other's keys.

This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libtunlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libtunlink1 (= ${tl_pkg_version}-${tl_pkg_release})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "TCP port mapping over a rendezvous server - development files
libtunlink maps TCP ports of a remote machine to local ports, relayed
through a rendezvous server or carried directly over UDP.

This package holds the C headers, the pkg-config file and the CMake
package configuration (find_package(tunlink), target tunlink::tunlink).")

set(CPACK_DEBIAN_HOST_PACKAGE_NAME tunlink)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION net)
set(CPACK_DEBIAN_HOST_PACKAGE_DEPENDS "libtunlink1 (= ${tl_pkg_version}-${tl_pkg_release}), adduser")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${tl_pkg}/debian/tunlink/postinst)
set(CPACK_COMPONENT_HOST_DESCRIPTION "maps TCP ports of remote machines to local ports
tunlink logs in to a rendezvous server, maps ports of other logged-in
hosts to local ports and serves the ports it offers, over the server's
relay or a direct UDP path; hosts prove their keys to each other and
encrypt what they exchange.

One systemd service instance runs per settings file:
tunlink@NAME reads /etc/tunlink/NAME.toml.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME ravuz-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS adduser)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${tl_pkg}/debian/ravuz-server/postinst)
set(CPACK_COMPONENT_SERVER_DESCRIPTION "rendezvous server for tunlink hosts
ravuz-server admits listed users over TLS, tells hosts each other's
addresses so that they can reach each other directly, relays their data
when they cannot, and joins other servers behind one Redis to form a
cluster.

The systemd service ravuz-server reads /etc/ravuz-server/ravuz-server.toml.")

set(CPACK_DEBIAN_PLAYER_PACKAGE_NAME dozizezir)
set(CPACK_DEBIAN_PLAYER_PACKAGE_SECTION video)
set(CPACK_COMPONENT_PLAYER_DESCRIPTION "desktop video player
DozIzezir plays local files, URLs and files of a media server, and asks
a transcoding service to switch quality, audio track and subtitle from
the current playback time.")

set(CPACK_DEBIAN_MEDIA_PACKAGE_NAME dozizezir-media)
set(CPACK_DEBIAN_MEDIA_PACKAGE_SECTION video)
set(CPACK_DEBIAN_MEDIA_PACKAGE_DEPENDS ffmpeg)
set(CPACK_COMPONENT_MEDIA_DESCRIPTION "media service for the DozIzezir player
dozizezir-media describes the films of library folders, streams them
transcoded on the fly from any time, and serves their files to the player.

The systemd service dozizezir-media reads /etc/dozizezir-media.conf.")

include(CPack)

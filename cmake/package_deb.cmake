# The Debian package, built by scripts/package.sh:
#
#   /usr/lib/vyr-server/vyr-server          the server; root's, so the service
#                                           (whose scripts have io and os)
#                                           cannot change it
#   /usr/bin/vyr-query
#   /lib/systemd/system/vyr-server.service  examples/vyr-server.service with
#                                           the program's path of the package
#   /etc/vyr-server/server.cfg              a conffile, root:vyr-server 0640
#                                           (it may hold passwords)
#   /usr/share/vyr-server/examples/         server.cfg and resources/, copied
#                                           to /var/lib/vyr-server at the first
#                                           installation
#   /usr/share/doc/vyr-server/              the guide, the reference, README
#
# postinst makes the account vyr-server and /var/lib/vyr-server, the folder
# the service works in (--dir): resources/, server.log, the database and
# bans.txt beside server.cfg, a link to /etc/vyr-server/server.cfg.

set(VYR_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)
set(VYR_DEB_GENERATED ${PROJECT_BINARY_DIR}/deb)
set(VYR_DEB_DOC usr/share/doc/vyr-server)
file(MAKE_DIRECTORY ${VYR_DEB_GENERATED})

# One unit for both installations: only the program's place and the
# installation notes at its head differ.
set(unit_source ${PROJECT_SOURCE_DIR}/examples/vyr-server.service)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${unit_source} ${VYR_DEB_DIR}/changelog)
file(READ ${unit_source} unit)
string(FIND "${unit}" "[Unit]" unit_start)
string(SUBSTRING "${unit}" ${unit_start} -1 unit)
string(REPLACE "/opt/vyr-server/vyr-server" "/usr/lib/vyr-server/vyr-server" unit "${unit}")
file(WRITE ${VYR_DEB_GENERATED}/vyr-server.service
  "# VYR Core server, as the Debian package vyr-server installs it. The\n"
  "# configuration is /etc/vyr-server/server.cfg, the data /var/lib/vyr-server.\n"
  "# Changes belong in a drop-in: systemctl edit vyr-server\n\n${unit}")
execute_process(COMMAND gzip -9nc ${VYR_DEB_DIR}/changelog
  OUTPUT_FILE ${VYR_DEB_GENERATED}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)

install(TARGETS vyr-server RUNTIME DESTINATION usr/lib/vyr-server)
if(TARGET vyr-query)
  install(TARGETS vyr-query RUNTIME DESTINATION usr/bin)
endif()
install(FILES ${VYR_DEB_GENERATED}/vyr-server.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/examples/server.cfg DESTINATION etc/vyr-server
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${PROJECT_SOURCE_DIR}/examples/server.cfg DESTINATION usr/share/vyr-server/examples)
# What a local run leaves in examples/ is not part of the package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/resources DESTINATION usr/share/vyr-server/examples
  PATTERN ".gitignore" EXCLUDE
  PATTERN "*.tmp" EXCLUDE
  PATTERN "data" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/vyr.lua DESTINATION usr/share/vyr-server/sdk)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operator-guide.md ${PROJECT_SOURCE_DIR}/docs/scripting-reference.md
  ${PROJECT_SOURCE_DIR}/README.md ${VYR_DEB_DIR}/copyright ${VYR_DEB_GENERATED}/changelog.gz
  DESTINATION ${VYR_DEB_DOC})
install(FILES ${VYR_DEB_DIR}/lintian-overrides DESTINATION usr/share/lintian/overrides RENAME vyr-server)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vyr-server")
set(CPACK_PACKAGE_VENDOR "VYR")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "VYR Core developers <core@vyr.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "VYR Core dedicated game server
The dedicated server of a multiplayer modification for an open-world game:
it admits game clients over UDP, keeps the authoritative list of players and
vehicles, relays their state, runs server-side Lua resources and serves a
remote console (Source RCON), Prometheus metrics and server queries (A2S).
.
The package runs it as the systemd service vyr-server under an account of its
own, with its configuration in /etc/vyr-server and its data in
/var/lib/vyr-server.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VYR_DEB_DIR}/postinst ${VYR_DEB_DIR}/prerm ${VYR_DEB_DIR}/postrm ${VYR_DEB_DIR}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

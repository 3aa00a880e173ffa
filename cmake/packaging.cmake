# Install layout and release packages.
#
#   cmake --install build --prefix /opt/vyr-core
#   cmake --build build --target package     (or: cd build && cpack)
#
# bin/ holds the programs; share/vyr-core/examples is a ready server folder
# (server.cfg and resources/) that an operator copies and puts vyr-server
# into, since the server works in the folder of its executable.

option(VYR_DEB_PACKAGE "Install in the layout of the Debian package and make a .deb (scripts/package.sh)" OFF)
if(VYR_DEB_PACKAGE AND NOT WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/package_deb.cmake)
  return()
endif()

include(GNUInstallDirs)
set(VYR_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/vyr-core)

install(TARGETS vyr-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vyr-query)
  install(TARGETS vyr-query RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# What a local run leaves in examples/ (a copied binary, its log, data that
# resources saved) is not part of a release.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vyr-core/examples
  PATTERN ".gitignore" EXCLUDE
  PATTERN "vyr-server" EXCLUDE
  PATTERN "vyr-server.exe" EXCLUDE
  PATTERN "server.log" EXCLUDE
  PATTERN "*.tmp" EXCLUDE
  PATTERN "data" EXCLUDE)
install(FILES ${PROJECT_SOURCE_DIR}/sdk/vyr.lua DESTINATION ${CMAKE_INSTALL_DATADIR}/vyr-core/sdk)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${VYR_DOC_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VYR_DOC_DIR})

set(CPACK_PACKAGE_NAME "vyr-core")
set(CPACK_PACKAGE_VENDOR "VYR")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "VYR Core dedicated game server")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(WIN32)
  set(CPACK_GENERATOR "ZIP")
else()
  set(CPACK_GENERATOR "TGZ")
endif()
set(CPACK_PACKAGE_FILE_NAME "vyr-core-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}")
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

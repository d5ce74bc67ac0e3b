# Installs libquorix.so with its headers, a pkg-config file and a CMake package
# (find_package(Quorix) -> Quorix::quorix). Only the shared library is
# installed: the static twin and the object library stay in the build tree.
include(CMakePackageConfigHelpers)

set(QUORIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorix)
set(QUORIX_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(TARGETS quorix EXPORT QuorixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)

# The public headers include the platform headers, so both trees ship.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/Quorix ${PROJECT_SOURCE_DIR}/platform/include/Darazad
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development
  FILES_MATCHING PATTERN "*.h")

install(EXPORT QuorixTargets
  NAMESPACE Quorix::
  FILE QuorixTargets.cmake
  DESTINATION ${QUORIX_CMAKE_DIR} COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/QuorixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QuorixConfig.cmake
  INSTALL_DESTINATION ${QUORIX_CMAKE_DIR})
# The soname carries the major version: every release of one major version
# keeps the interface of the ones before it, so any later release of the
# same major version satisfies a request.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuorixConfig.cmake ${PROJECT_BINARY_DIR}/QuorixConfigVersion.cmake
  DESTINATION ${QUORIX_CMAKE_DIR} COMPONENT Development)

# The pkg-config file finds the prefix from its own location, so the tree
# stays usable when installed with `cmake --install --prefix` or moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUORIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUORIX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUORIX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH _quorix_pc_up "/${QUORIX_PKGCONFIG_DIR}" "/")
  string(REGEX REPLACE "/$" "" _quorix_pc_up "${_quorix_pc_up}")
  set(QUORIX_PC_PREFIX "\${pcfiledir}/${_quorix_pc_up}")
  set(QUORIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUORIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorix.pc.in ${PROJECT_BINARY_DIR}/quorix.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorix.pc DESTINATION ${QUORIX_PKGCONFIG_DIR} COMPONENT Development)

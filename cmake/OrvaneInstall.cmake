include(CMakePackageConfigHelpers)

install(TARGETS orvane EXPORT OrvaneSDKTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/orvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(EXISTS ${PROJECT_SOURCE_DIR}/resources)
  install(DIRECTORY resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvane)
endif()
install(EXPORT OrvaneSDKTargets NAMESPACE OrvaneSDK:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSDK)

configure_package_config_file(cmake/OrvaneSDKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSDK)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSDK)

# The pkg-config file finds its prefix from where it lies, so an install moved with
# `cmake --install --prefix` (or DESTDIR) still points at its own headers and library.
string(REGEX REPLACE "[^/]+" ".." ORVANE_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
configure_file(cmake/orvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

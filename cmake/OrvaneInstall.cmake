# SPDX-License-Identifier: Apache-2.0
# Install components:
#   runtime      the shared libraries (nothing in a static build)
#   development  headers, static or linker-name libraries, the CMake package, orvane.pc
#   cli          the orvane command line
#   server       the reference server's service unit and guide (the server is `orvane serve`)
include(CMakePackageConfigHelpers)

set(ORVANE_INSTALLED_TARGETS orvane_library)
if(ORVANE_SCREEN)
  list(APPEND ORVANE_INSTALLED_TARGETS orvane_screen_library)
endif()
if(ORVANE_TESTING_KIT)
  list(APPEND ORVANE_INSTALLED_TARGETS orvane_testing_library)
endif()
install(TARGETS ${ORVANE_INSTALLED_TARGETS} EXPORT OrvaneSDKTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

set(ORVANE_PUBLIC_HEADERS account.h bytes.h cbor.h client.h dispatch.h error.h export.h keys.h operation.h orvane.h
    orvane_api.h orvane_c.h orvane_c_bridge.h platform.h printable_text.h push.h responses.h transport.h user_info.h
    webauthn.h)
if(ORVANE_SCREEN)
  list(APPEND ORVANE_PUBLIC_HEADERS screen.h)
endif()
list(TRANSFORM ORVANE_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/include/orvane/)
install(FILES ${ORVANE_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane COMPONENT development)
if(ORVANE_TESTING_KIT)
  install(FILES ${PROJECT_SOURCE_DIR}/include/orvane/testing.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane
    COMPONENT development)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/orvane/testing/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvane/testing
    COMPONENT development FILES_MATCHING PATTERN "*.h")
endif()

install(EXPORT OrvaneSDKTargets NAMESPACE OrvaneSDK:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSDK
  COMPONENT development)

# A static library carries its private dependencies to the application's link line; a
# shared one does not. nlohmann-json is never among them: it is used only to build.
get_target_property(ORVANE_LIBRARY_TYPE orvane_library TYPE)
if(ORVANE_LIBRARY_TYPE STREQUAL "STATIC_LIBRARY")
  set(ORVANE_STATIC ON)
else()
  set(ORVANE_STATIC OFF)
endif()
configure_package_config_file(cmake/OrvaneSDKConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSDK)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/OrvaneSDKConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneSDK COMPONENT development)

# A static library needs its dependencies on the application's link line, so they are in
# what a plain `pkg-config --libs` gives (Requires); a shared one links them itself, so they
# are private, and named as plain libraries: the public headers use none of their headers,
# so pkg-config needs none of their .pc files either. Nothing asks for `--static`, which on
# Debian would pull in the static archives of libcurl's own dependencies, never shipped.
if(ORVANE_STATIC)
  set(ORVANE_PC_DEPS "Requires: libcrypto >= 3 libcurl sqlite3 p11-kit-1 libpsl")
  set(ORVANE_PC_LIBS_PRIVATE "")
  set(ORVANE_TESTING_PC_REQUIRES "Requires: orvane = ${PROJECT_VERSION} libcrypto >= 3")
  set(ORVANE_TESTING_PC_LIBS_PRIVATE "")
else()
  set(ORVANE_PC_DEPS "")
  set(ORVANE_PC_LIBS_PRIVATE "Libs.private: -lcrypto -lcurl -lsqlite3 -lp11-kit -lpsl")
  set(ORVANE_TESTING_PC_REQUIRES "Requires: orvane = ${PROJECT_VERSION}")
  set(ORVANE_TESTING_PC_LIBS_PRIVATE "Libs.private: -lcrypto")
endif()

# The pkg-config files find their prefix from where they lie, so an install moved with
# `cmake --install --prefix` (or DESTDIR) still points at its own headers and library.
string(REGEX REPLACE "[^/]+" ".." ORVANE_PC_UP "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(ORVANE_PC_FILES orvane)
if(ORVANE_SCREEN)
  list(APPEND ORVANE_PC_FILES orvane-screen)
endif()
if(ORVANE_TESTING_KIT)
  list(APPEND ORVANE_PC_FILES orvane-testing)
endif()
foreach(pc IN LISTS ORVANE_PC_FILES)
  configure_file(cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endforeach()

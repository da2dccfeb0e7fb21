# SPDX-License-Identifier: Apache-2.0
# orvane_layer(target folder): the object library of src/<folder>, one layer of the library.
# Layers are made lowest first; each sees the headers of its own folder and of the folders
# made before it, and no others, so an include that points upward does not compile. The
# folders it may see are linked into an include root of its own in the build folder.
function(orvane_layer target folder)
  get_property(below GLOBAL PROPERTY ORVANE_LAYER_FOLDERS)
  get_property(lower GLOBAL PROPERTY ORVANE_LAYER_TARGETS)
  add_library(${target} OBJECT)
  orvane_library_settings(${target})
  set(root ${PROJECT_BINARY_DIR}/layer_includes/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  foreach(visible IN LISTS below folder)
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${visible} ${root}/${visible} SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE ${root})
  # The headers' paths in the debug information stay those of the source folder.
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${root}=./src)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(lower)
    list(GET lower -1 next_below)
    target_link_libraries(${target} PUBLIC ${next_below})
  endif()
  # The layering check (tests/) compiles with each layer's own command line.
  if(ORVANE_TESTS)
    set_target_properties(${target} PROPERTIES EXPORT_COMPILE_COMMANDS ON)
  endif()
  set_property(GLOBAL APPEND PROPERTY ORVANE_LAYER_FOLDERS ${folder})
  set_property(GLOBAL APPEND PROPERTY ORVANE_LAYER_TARGETS ${target})
  set_property(GLOBAL PROPERTY ORVANE_LAYER_OF_${folder} ${target})
endfunction()

# orvane_kit_layer(target folder): the object library of src/<folder> for a part that is
# installed beside the library and built on its public API only (the test kit): it sees its
# own folder and the public headers, and no folder of the library's, so nothing it uses is
# hidden in a shared build.
function(orvane_kit_layer target folder)
  add_library(${target} OBJECT)
  orvane_library_settings(${target})
  set(root ${PROJECT_BINARY_DIR}/layer_includes/${folder})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PRIVATE ${root})
  target_compile_options(${target} PRIVATE -ffile-prefix-map=${root}=./src)
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(ORVANE_TESTS)
    set_target_properties(${target} PROPERTIES EXPORT_COMPILE_COMMANDS ON)
  endif()
  set_property(GLOBAL PROPERTY ORVANE_LAYER_OF_${folder} ${target})
endfunction()

# orvane_sources(file...): adds sources of the calling folder to that folder's layer.
function(orvane_sources)
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  get_property(target GLOBAL PROPERTY ORVANE_LAYER_OF_${folder})
  if(NOT target)
    message(FATAL_ERROR "src/${folder} is not a layer of the library (see orvane_layer)")
  endif()
  foreach(f IN LISTS ARGN)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
endfunction()

# orvane_library_settings(target): what the library's objects and the libraries made of
# them share: C++20 for whoever includes the headers, the public headers, and symbols
# hidden unless marked ORVANE_EXPORT.
function(orvane_library_settings target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_include_directories(${target}
    PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    # A 0.x release may change its ABI with each minor version.
    if(PROJECT_VERSION_MAJOR EQUAL 0)
      set(soversion ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
    else()
      set(soversion ${PROJECT_VERSION_MAJOR})
    endif()
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${soversion})
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# orvane_internal_library(name "objects" installed): the in-tree target `name` with every
# symbol of the object libraries `objects` and the private headers (see the top-level
# CMakeLists.txt).
function(orvane_internal_library name objects installed)
  get_target_property(type ${installed} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    list(TRANSFORM objects REPLACE "(.+)" "$<TARGET_OBJECTS:\\1>")
    add_library(${name} STATIC EXCLUDE_FROM_ALL ${objects})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name}_internal)
    target_link_libraries(${name} PUBLIC Threads::Threads)
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/include)
    target_compile_features(${name} PUBLIC cxx_std_20)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${installed})
  endif()
  target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
endfunction()

# orvane_test(NAME name SOURCES file... [LIBS lib...]): a GoogleTest program run by ctest.
# Tests see the library's private headers under src/ as well as the public ones.
function(orvane_test)
  if(NOT ORVANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${T_NAME} PRIVATE orvane GTest::gtest GTest::gtest_main GTest::gmock ${T_LIBS})
  target_compile_definitions(${T_NAME} PRIVATE ORVANE_TESTDATA="${PROJECT_SOURCE_DIR}/tests/data")
  include(GoogleTest)
  # Tests talk to servers on loopback; a proxy set in the environment must not capture them.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
endfunction()

# cpp-httplib, for the reference server and the tests' stub servers. Everything that uses it
# compiles it with TLS, so that no program ever holds two different builds of its inline code.
macro(orvane_find_httplib)
  if(NOT TARGET orvane_httplib)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
    add_library(orvane_httplib INTERFACE)
    target_link_libraries(orvane_httplib INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
    target_compile_definitions(orvane_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
  endif()
endmacro()

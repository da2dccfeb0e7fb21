# orvane_sources(file...): adds sources of the calling folder to the library.
function(orvane_sources)
  foreach(f IN LISTS ARGN)
    target_sources(orvane PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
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
  target_compile_definitions(${T_NAME} PRIVATE
    ORVANE_TESTDATA="${PROJECT_SOURCE_DIR}/tests/data")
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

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
    ORVANE_SHARED_TESTDATA="${PROJECT_SOURCE_DIR}/../shared/testdata")
  include(GoogleTest)
  # Tests talk to servers on loopback; a proxy set in the environment must not capture them.
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "NO_PROXY=127.0.0.1,localhost;no_proxy=127.0.0.1,localhost")
endfunction()

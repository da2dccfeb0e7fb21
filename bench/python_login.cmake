# SPDX-License-Identifier: Apache-2.0
# bench_python_login: a login through the Python package against the same one through C++.
# It needs the liborvane.so that python/CMakeLists.txt makes (also in a bench build).
if(TARGET orvane_server AND ORVANE_PYTHON_LIBRARY)
  add_executable(bench_python_login ${CMAKE_CURRENT_LIST_DIR}/python_login_bench.cc)
  target_include_directories(bench_python_login PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(bench_python_login PRIVATE orvane orvane_server Threads::Threads)
  add_dependencies(bench_python_login ${ORVANE_PYTHON_LIBRARY})
  target_compile_definitions(bench_python_login PRIVATE
    ORVANE_PYTHON3="${ORVANE_PYTHON3}"
    ORVANE_PYTHON_CHILD="${CMAKE_CURRENT_LIST_DIR}/python_login_child.py"
    ORVANE_PYTHON_DIR="${PROJECT_SOURCE_DIR}/python"
    ORVANE_PYTHON_LIBRARY="$<TARGET_FILE:${ORVANE_PYTHON_LIBRARY}>")
endif()

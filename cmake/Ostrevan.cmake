include(${CMAKE_CURRENT_LIST_DIR}/TestSuites.cmake)

# Shared build rules: our own code builds with warnings as errors; each
# subsystem folder adds its files to the two libraries by one rule, so a new
# file needs no CMake edit: top-level *.cpp go to ostrevan_core, ui/*.cpp to
# ostrevan_ui, and per-platform files (*_linux, *_mac, *_win) only on their
# system.

function(ostrevan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
  # In a unity build each source is an included file, where GCC reports a
  # class of the file that holds a type of the file's anonymous namespace;
  # that is sound in the file's own translation unit.
  if(CMAKE_UNITY_BUILD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  # GCC 12 at -O3 reports overlapping copies in std::string's own operator+
  # and values "maybe used uninitialized" inside std::optional and
  # std::any moves (known false alarms); they would stop Release builds.
  # Unoptimised builds keep the second as an error.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    target_compile_options(${target} PRIVATE -Wno-restrict
      $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>)
  endif()
endfunction()

function(_ostrevan_platform_filter out_var)
  set(result)
  foreach(f IN LISTS ARGN)
    if(f MATCHES "_mac\\.(cpp|mm)$" AND NOT APPLE)
      continue()
    elseif(f MATCHES "_win\\.cpp$" AND NOT WIN32)
      continue()
    elseif(f MATCHES "_linux\\.cpp$" AND (APPLE OR WIN32))
      continue()
    elseif(f MATCHES "_posix\\.cpp$" AND WIN32)
      continue()
    endif()
    list(APPEND result ${f})
  endforeach()
  set(${out_var} ${result} PARENT_SCOPE)
endfunction()

function(ostrevan_subsystem)
  file(GLOB core_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  file(GLOB ui_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/ui/*.h)
  file(GLOB qrc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  _ostrevan_platform_filter(core_src ${core_src})
  _ostrevan_platform_filter(ui_src ${ui_src})
  target_sources(ostrevan_core PRIVATE ${core_src} ${qrc})
  target_sources(ostrevan_ui PRIVATE ${ui_src})
endfunction()

# Test code gets a header first that turns QtTest's checking macros into a
# compile error (they cannot fail a GoogleTest test). It opens the tests'
# precompiled header, which GCC only uses when it is the first thing a file
# reads; without precompiled headers it is forced in on its own.
function(ostrevan_test_code target)
  if(CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_compile_options(${target} PRIVATE
      "SHELL:-include ${CMAKE_SOURCE_DIR}/tests/support/no_qtest_assertions.h")
  elseif(target STREQUAL "ostrevan_test_support")
    target_precompile_headers(${target} PRIVATE
      "${CMAKE_SOURCE_DIR}/tests/support/no_qtest_assertions.h"
      <gtest/gtest.h> <gmock/gmock.h> <QtWidgets> <QtNetwork> <nlohmann/json.hpp>
      <string> <vector> <filesystem>)
  elseif(target STREQUAL "ostrevan_test_support_core")
    target_precompile_headers(${target} PRIVATE
      "${CMAKE_SOURCE_DIR}/tests/support/no_qtest_assertions.h"
      <gtest/gtest.h> <gmock/gmock.h> <QtCore> <QtNetwork> <nlohmann/json.hpp>
      <string> <vector> <filesystem>)
  elseif(ARGV1 STREQUAL "CORE")
    target_precompile_headers(${target} REUSE_FROM ostrevan_test_support_core)
  else()
    target_precompile_headers(${target} REUSE_FROM ostrevan_test_support)
  endif()
endfunction()

# The test programs of a folder under tests/ (called from the folder's
# CMakeLists.txt, which tests/ reads in its own scope); every test runs with
# its own temporary HOME (see tests/support).
# `ostrevan_test_folder(name [WIDGETS | SHELL] [SKIP_DISCOVERY filter])`:
# - the folder's own files test widget-free code: `test_<name>` links
#   ostrevan_core and the widget-free support only, with a main that makes
#   no widget application, so a rule that leans on a widget fails to link;
# - its `ui/` files test widgets: `test_<name>_ui`, with the folder's
#   fixtures (its files that are not `*_test.cpp`) and a main that makes a
#   plain widget application;
# - WIDGETS: the folder's own files are widget tests (`test_<name>`);
# - SHELL: as WIDGETS, and the tests build the main window, the chrome or
#   the tray, with the quiet window's fixture of tests/window.
# Tests matching the GoogleTest filter are not registered (their folder runs
# them in a setting of its own). CTest runs each suite of a program as one
# test, named `<name>.<Suite>`.
function(ostrevan_test_folder name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "WIDGETS;SHELL" "SKIP_DISCOVERY" "")
  set(dir ${CMAKE_CURRENT_LIST_DIR})
  file(GLOB own CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.h)
  file(GLOB ui CONFIGURE_DEPENDS ${dir}/ui/*.cpp ${dir}/ui/*.h)
  if(arg_SHELL)
    list(APPEND own ${CMAKE_SOURCE_DIR}/tests/window/quiet_main_window.cpp)
    list(REMOVE_DUPLICATES own)
  endif()
  set(programs)
  if(own)
    if(arg_WIDGETS OR arg_SHELL)
      _ostrevan_test_program(test_${name} ${name} WIDGETS "${arg_SKIP_DISCOVERY}" ${own})
    else()
      _ostrevan_test_program(test_${name} ${name} CORE "${arg_SKIP_DISCOVERY}" ${own})
    endif()
  endif()
  if(ui)
    set(fixtures ${own})
    list(FILTER fixtures EXCLUDE REGEX "_test\\.cpp$")
    _ostrevan_test_program(test_${name}_ui ${name} WIDGETS "${arg_SKIP_DISCOVERY}" ${ui} ${fixtures})
  endif()
endfunction()

function(_ostrevan_test_program target folder kind exclude)
  add_executable(${target} ${ARGN})
  if(kind STREQUAL "CORE")
    target_link_libraries(${target} PRIVATE ostrevan_test_support_core ostrevan_test_main_core)
    ostrevan_warnings(${target})
    ostrevan_test_code(${target} CORE)
  else()
    target_link_libraries(${target} PRIVATE ostrevan_test_support)
    ostrevan_warnings(${target})
    ostrevan_test_code(${target})
  endif()
  ostrevan_add_test_suites(${target} FOLDER ${folder}
    EXCLUDE "${exclude}"
    TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8")
endfunction()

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

# One test executable per folder under tests/ (called from the folder's
# CMakeLists.txt, which tests/ reads in its own scope), linked with the shared
# support library; every test runs with its own temporary HOME (see
# tests/support).
# `ostrevan_test_folder(name [CORE] [libraries...] [SKIP_DISCOVERY filter])`:
# tests matching the GoogleTest filter are not registered (their folder runs
# them in a setting of its own). CTest runs each suite of the program as one
# test. A CORE folder tests widget-free code: it links ostrevan_core and the
# widget-free support only, with a main that makes no widget application.
function(ostrevan_test_folder name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "CORE" "SKIP_DISCOVERY" "")
  file(GLOB src CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp ${CMAKE_CURRENT_LIST_DIR}/*.h)
  if(NOT src)
    return()
  endif()
  set(target test_${name})
  add_executable(${target} ${src})
  if(arg_CORE)
    target_link_libraries(${target} PRIVATE ostrevan_test_support_core ostrevan_test_main_core ${arg_UNPARSED_ARGUMENTS})
    ostrevan_warnings(${target})
    ostrevan_test_code(${target} CORE)
  else()
    target_link_libraries(${target} PRIVATE ostrevan_test_support ostrevan_test_main ${arg_UNPARSED_ARGUMENTS})
    ostrevan_warnings(${target})
    ostrevan_test_code(${target})
  endif()
  ostrevan_add_test_suites(${target} FOLDER ${name}
    EXCLUDE "${arg_SKIP_DISCOVERY}"
    TIMEOUT 600
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LANG=C.UTF-8;LC_ALL=C.UTF-8")
endfunction()

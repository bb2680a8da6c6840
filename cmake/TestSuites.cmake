# Registers one CTest test per GoogleTest suite of a test program, found by
# listing the program's tests when CTest runs. A test program starts in about
# a second under the sanitizers (mostly the loader's relocations), so one
# process per suite rather than per test saves most of the test run on a small
# machine; the tests of a suite share a fixture type and were written to run
# one after another.

set(_OSTREVAN_SUITES_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/TestSuitesList.cmake")

# ostrevan_add_test_suites(target FOLDER name [EXCLUDE filter] [TIMEOUT s] [ENVIRONMENT list])
function(ostrevan_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "FOLDER;EXCLUDE;TIMEOUT" "ENVIRONMENT")
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  string(CONCAT content
    "set(exe [==[$<TARGET_FILE:${target}>]==])\n"
    "set(folder [==[${arg_FOLDER}]==])\n"
    "set(tests_file [==[${base}_list.cmake]==])\n"
    "set(exclude [==[${arg_EXCLUDE}]==])\n"
    "set(timeout [==[${arg_TIMEOUT}]==])\n"
    "set(environment [==[${arg_ENVIRONMENT}]==])\n"
    "if(EXISTS \"\${exe}\")\n"
    "  if(NOT EXISTS \"\${tests_file}\" OR NOT \"\${tests_file}\" IS_NEWER_THAN \"\${exe}\")\n"
    "    include([==[${_OSTREVAN_SUITES_SCRIPT}]==])\n"
    "  endif()\n"
    "  include(\"\${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${base}_include.cmake" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

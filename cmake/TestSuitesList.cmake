# Run by CTest (see TestSuites.cmake): lists the suites of `exe` and writes
# one add_test per suite into `tests_file`. Reads exe, folder, tests_file,
# exclude, timeout and environment.
set(list_filter "*")
if(exclude)
  set(list_filter "-${exclude}")
endif()
execute_process(COMMAND "${exe}" --gtest_list_tests "--gtest_filter=${list_filter}"
  OUTPUT_VARIABLE output RESULT_VARIABLE result ERROR_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Could not list the tests of ${exe} (${result}):\n${output}")
endif()
string(REPLACE ";" "\\;" output "${output}")
string(REPLACE "\n" ";" lines "${output}")
set(suites)
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end in a dot (a typed or
  # parameterised suite adds a comment after it).
  if(line MATCHES "^([^ #][^ ]*)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
set(body "")
foreach(suite IN LISTS suites)
  set(filter "${suite}.*")
  if(exclude)
    string(APPEND filter ":-${exclude}")
  endif()
  # Named after the program's folder too: two programs may have suites of
  # one name.
  set(name "${folder}.${suite}")
  string(APPEND body "add_test([==[${name}]==] [==[${exe}]==] [==[--gtest_filter=${filter}]==])\n")
  string(APPEND body "set_tests_properties([==[${name}]==] PROPERTIES ENVIRONMENT [==[${environment}]==] TIMEOUT ${timeout})\n")
endforeach()
file(WRITE "${tests_file}" "${body}")

# Runs the probe under CTest with the properties every test binary gets and
# checks how CTest reports it: a skipped case must never hide a failed one.
# cmake -DPROBE=<probe> -DWORK=<dir> -DSKIP_CODE=<n> -P skip_check.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

set(cases
  "skip_and_fail|Probe.Skips:Probe.Fails|Failed|fails"
  "skip_and_pass|Probe.Skips:Probe.Passes|Skipped|passes"
  "pass|Probe.Passes|Passed|passes")

foreach(c IN LISTS cases)
  string(REPLACE "|" ";" f "${c}")
  list(GET f 0 name)
  list(GET f 1 filter)
  list(GET f 2 shown)
  list(GET f 3 outcome)
  set(dir "${WORK}/${name}")
  file(MAKE_DIRECTORY "${dir}")
  file(WRITE "${dir}/CTestTestfile.cmake"
    "add_test(${name} \"${PROBE}\" \"--gtest_filter=${filter}\")\n"
    "set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${SKIP_CODE})\n")
  execute_process(COMMAND "${CMAKE_CTEST_COMMAND}" --test-dir "${dir}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(outcome STREQUAL "fails" AND rc EQUAL 0)
    message(FATAL_ERROR "${name}: ctest exited 0, expected a failure:\n${out}")
  endif()
  if(outcome STREQUAL "passes" AND NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: ctest exited ${rc}, expected 0:\n${out}")
  endif()
  if(NOT out MATCHES "Test +#1: ${name} [.]+[ *]*${shown}")
    message(FATAL_ERROR "${name}: expected CTest to show it as ${shown}:\n${out}")
  endif()
endforeach()

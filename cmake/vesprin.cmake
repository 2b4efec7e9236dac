# Helpers shared by every directory's CMakeLists.txt.

# vesprin_library(<target> SOURCES ... [DEPS ...])
# One library target per directory; the include root is the project root, so
# headers are included by their path ("service/json/json.h").
function(vesprin_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# A test binary exits with this code when some of its cases skipped and none
# failed (tests/support/gtest_main.cpp): CTest then shows it as skipped. Any
# failed case makes it fail, whatever else skipped.
set(VESPRIN_TEST_SKIP_RETURN_CODE 77)

# vesprin_test(<name> SOURCES ... [DEPS ...] [LABELS unit|heavy|integration|system [concurrency]])
# A GoogleTest executable run by CTest. Unit tests need no servers; heavy
# tests neither, but take minutes; integration tests use the real servers of
# tests/support. "concurrency" marks the integration tests that the sanitizer
# lanes run beside the unit tests (scripts/test --asan, --tsan): many threads
# of the service at once.
function(vesprin_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tests_support_gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 600
    SKIP_RETURN_CODE ${VESPRIN_TEST_SKIP_RETURN_CODE})
endfunction()

# vesprin_npm_ci(NPM_DIR SRC_DIR COMMENT): installs the npm packages of
# SRC_DIR's package.json and lockfile into NPM_DIR at build time (again only
# when they change); the output to depend on is
# NPM_DIR/node_modules/.package-lock.json.
function(vesprin_npm_ci npm_dir src_dir comment)
  find_program(NPM npm REQUIRED)
  file(MAKE_DIRECTORY ${npm_dir})
  add_custom_command(
    OUTPUT ${npm_dir}/node_modules/.package-lock.json
    COMMAND ${CMAKE_COMMAND} -E copy ${src_dir}/package.json ${src_dir}/package-lock.json ${npm_dir}
    COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline --loglevel=error
    WORKING_DIRECTORY ${npm_dir}
    DEPENDS ${src_dir}/package.json ${src_dir}/package-lock.json
    COMMENT "${comment}"
    VERBATIM)
endfunction()

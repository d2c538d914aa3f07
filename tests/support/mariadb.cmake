# The run's private MariaDB server, shared by every test folder that needs a database.
#
# The ctest fixture "mariadb" starts one server (scripts/mariadb start) before the first test
# that requires it and stops it after the last one. Its folder holds the server's data, the
# login file connection.txt and the driver-manager configuration (odbcinst.ini, odbc.ini).
# Tests find the folder through the environment variable TESMIRA_MARIADB_DIR; the helper
# tests/support/mariadb_server.h reads it and points the driver manager at it.
#
# A test folder uses it with
#   include(${CMAKE_SOURCE_DIR}/tests/support/mariadb.cmake)
#   tesmira_mariadb_test(NAME DEPS ... tesmira_testsupport_mariadb)
# or passes ${TESMIRA_MARIADB_TEST_PROPERTIES} to tesmira_test(... PROPERTIES ...).

set(TESMIRA_MARIADB_FIXTURE mariadb)
set(TESMIRA_MARIADB_DIR ${CMAKE_BINARY_DIR}/tests/mariadb)
set(TESMIRA_MARIADB_TEST_PROPERTIES
    FIXTURES_REQUIRED ${TESMIRA_MARIADB_FIXTURE}
    ENVIRONMENT TESMIRA_MARIADB_DIR=${TESMIRA_MARIADB_DIR})

# tesmira_mariadb_test(NAME [DEPS ...]): tesmira_test whose cases all run against the server.
function(tesmira_mariadb_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  tesmira_test(${name} DEPS ${ARG_DEPS} tesmira_testsupport_mariadb PROPERTIES ${TESMIRA_MARIADB_TEST_PROPERTIES})
endfunction()

# Adds the fixture's start and stop tests; called once, by tests/support. A server left over
# by an interrupted run is stopped and its folder wiped, so every run starts from nothing.
function(tesmira_mariadb_add_fixture)
  set(script ${CMAKE_SOURCE_DIR}/scripts/mariadb)
  add_test(NAME mariadb_start
           COMMAND sh -c "\"$0\" stop \"$1\" >/dev/null && rm -rf \"$1\" && exec \"$0\" start \"$1\""
                   ${script} ${TESMIRA_MARIADB_DIR})
  set_tests_properties(mariadb_start PROPERTIES FIXTURES_SETUP ${TESMIRA_MARIADB_FIXTURE} TIMEOUT 180)
  add_test(NAME mariadb_stop COMMAND ${script} stop ${TESMIRA_MARIADB_DIR})
  set_tests_properties(mariadb_stop PROPERTIES FIXTURES_CLEANUP ${TESMIRA_MARIADB_FIXTURE} TIMEOUT 120)
endfunction()

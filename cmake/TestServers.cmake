# The servers of the network tests (tests/servers/serve.py): nginx and the fault server on free
# loopback ports, started once per CTest run by the fixture "test_servers" and stopped after the
# last test that needs them. Tests find them through KAVREL_TEST_SERVERS, the endpoints file.
set(KAVREL_TEST_SERVERS_DIR ${CMAKE_BINARY_DIR}/test-servers)
set(KAVREL_TEST_SERVERS_FILE ${KAVREL_TEST_SERVERS_DIR}/endpoints.json)
set(KAVREL_SERVE ${CMAKE_SOURCE_DIR}/tests/servers/serve.py)

# For gtest_discover_tests(... PROPERTIES ${KAVREL_TEST_SERVERS_PROPERTIES}).
set(KAVREL_TEST_SERVERS_PROPERTIES
  FIXTURES_REQUIRED test_servers ENVIRONMENT "KAVREL_TEST_SERVERS=${KAVREL_TEST_SERVERS_FILE}")

# kavrel_needs_servers(test...): the tests run with the servers up and KAVREL_TEST_SERVERS set.
# Call it after any set_tests_properties(... ENVIRONMENT ...) of the same tests: it appends.
function(kavrel_needs_servers)
  foreach(test ${ARGN})
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED test_servers)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "KAVREL_TEST_SERVERS=${KAVREL_TEST_SERVERS_FILE}")
  endforeach()
endfunction()

if(WIN32)
  add_test(NAME test_servers_start COMMAND python3 ${KAVREL_SERVE} start ${KAVREL_TEST_SERVERS_DIR})
  set_tests_properties(test_servers_start PROPERTIES FIXTURES_SETUP test_servers TIMEOUT 60)
  add_test(NAME test_servers_stop COMMAND python3 ${KAVREL_SERVE} stop ${KAVREL_TEST_SERVERS_DIR})
  set_tests_properties(test_servers_stop PROPERTIES FIXTURES_CLEANUP test_servers TIMEOUT 60)
elseif(NOT KAVREL_FUZZ)
  # The fault server's own check, natively: it needs no Wine and no fixture.
  add_test(NAME native.fault_server COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/servers/test_fault_server.py)
  set_tests_properties(native.fault_server PROPERTIES TIMEOUT 120)
endif()

# The connector commands end to end: invoke_connector, connector_preflight
# and connector_capability_check through the command tool against the fake
# provider under the provider's real host name, inside a private namespace
# (skipped where one cannot be made).
if(TARGET velmo-ipc)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME connector_commands_end_to_end
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/connector_commands/connector_e2e_test.py
            $<TARGET_FILE:velmo-ipc> ${CMAKE_SOURCE_DIR})
  set_tests_properties(connector_commands_end_to_end PROPERTIES LABELS connector_commands TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

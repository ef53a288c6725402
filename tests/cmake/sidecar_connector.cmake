# The connector commands with kind "codex_subscription" through the command
# tool, with the sidecar double beside it (after sidecar.cmake, which builds
# the double).
if(TARGET velmo-ipc AND TARGET velmo-fake-sidecar)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME connector_commands_sidecar
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/connector_commands/connector_sidecar_test.py
            $<TARGET_FILE:velmo-ipc> $<TARGET_FILE:velmo-fake-sidecar>)
  set_tests_properties(connector_commands_sidecar PROPERTIES LABELS connector_commands TIMEOUT 180)
endif()

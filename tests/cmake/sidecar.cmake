# The sidecar test double, built beside the tests. Tests place it under the
# sidecar's own name in scratch folders; it is never installed.
add_executable(velmo-fake-sidecar ${CMAKE_SOURCE_DIR}/tests/peers/fake_sidecar.cpp)
target_link_libraries(velmo-fake-sidecar PRIVATE nlohmann_json::nlohmann_json)

if(TARGET velmo_test_codex)
  add_dependencies(velmo_test_codex velmo-fake-sidecar)
  target_compile_definitions(velmo_test_codex PRIVATE VELMO_FAKE_SIDECAR="$<TARGET_FILE:velmo-fake-sidecar>")
endif()

if(TARGET velmo-ipc)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME codex_commands_ipc
    COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tests/codex/codex_ipc_test.py
            $<TARGET_FILE:velmo-ipc> $<TARGET_FILE:velmo-fake-sidecar> $<TARGET_FILE:velmo-entry-double>)
  set_tests_properties(codex_commands_ipc PROPERTIES LABELS codex TIMEOUT 180)
endif()

if(TARGET velmo-ipc)
  add_test(NAME codex_turns_ipc
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/codex/codex_turn_ipc_test.py
            $<TARGET_FILE:velmo-ipc> $<TARGET_FILE:velmo-fake-sidecar> ${CMAKE_SOURCE_DIR})
  set_tests_properties(codex_turns_ipc PROPERTIES LABELS codex TIMEOUT 180 SKIP_RETURN_CODE 77)
endif()

if(TARGET velmo-ipc)
  add_test(NAME codex_account_ipc
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /usr/bin/python3 -u ${CMAKE_SOURCE_DIR}/tests/codex/codex_account_ipc_test.py
            $<TARGET_FILE:velmo-ipc> $<TARGET_FILE:velmo-fake-sidecar> ${CMAKE_SOURCE_DIR} -v)
  # Its sign-in and close cases measure time limits of a few seconds; run it
  # alone so a fully loaded machine cannot stretch them, and verbosely so a
  # failure shows which case it was.
  set_tests_properties(codex_account_ipc PROPERTIES LABELS codex TIMEOUT 240 SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()

# Closing the real window with a live sidecar session (after host.cmake, which
# builds the probe).
if(TARGET velmo_host_probe)
  add_test(NAME codex_close_window
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/host_e2e/codex_close_e2e.py
            --probe $<TARGET_FILE:velmo_host_probe> --double $<TARGET_FILE:velmo-fake-sidecar>
            --artifacts ${CMAKE_BINARY_DIR}/artifacts/codex-close)
  set_tests_properties(codex_close_window PROPERTIES LABELS host_e2e TIMEOUT 240 SKIP_RETURN_CODE 77)
endif()

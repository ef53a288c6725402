# The page's modules on the real native commands: Node tests drive velmo-ipc
# (real keyring) against the local development service, inside the private
# namespace (skipped where one cannot be made).
if(TARGET velmo-ipc)
  find_program(VELMO_NODE node REQUIRED)
  add_test(NAME page_native_device_session
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /bin/sh -c "\"$0\" generate_contract.mjs && exec \"$0\" --test tests/native/device_session.native.mjs"
            ${VELMO_NODE}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(page_native_device_session PROPERTIES
    LABELS page ENVIRONMENT "VELMO_IPC=$<TARGET_FILE:velmo-ipc>" TIMEOUT 180 SKIP_RETURN_CODE 77)
  # Turns through the worker and the channels, and the restart table.
  add_test(NAME page_native_turn_worker
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /bin/sh -c "\"$0\" generate_contract.mjs && exec \"$0\" --test tests/native/turn_worker.native.mjs"
            ${VELMO_NODE}
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/frontend)
  set_tests_properties(page_native_turn_worker PROPERTIES
    LABELS page ENVIRONMENT "VELMO_IPC=$<TARGET_FILE:velmo-ipc>" TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

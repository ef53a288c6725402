# velmo-codex-sidecar with the real Codex program beside it, against the fake
# provider inside a private namespace (skipped where one cannot be made).
if(TARGET velmo-codex-sidecar AND TARGET velmo-ipc)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME sidecar_program
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/peers/in_provider_namespace.sh
            /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/sidecar/sidecar_program_test.py
            ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} $<TARGET_FILE:velmo-ipc>)
  set_tests_properties(sidecar_program PROPERTIES LABELS sidecar TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()

# The sidecar's reading rules on their own: its sources (without its entry
# point) join the unit tests of tests/sidecar/.
if(TARGET velmo_test_sidecar)
  set(VELMO_SIDECAR_LIBRARY_SOURCES ${VELMO_SIDECAR_SOURCES})
  list(FILTER VELMO_SIDECAR_LIBRARY_SOURCES EXCLUDE REGEX "/src/sidecar/main\\.cpp$")
  target_sources(velmo_test_sidecar PRIVATE ${VELMO_SIDECAR_LIBRARY_SOURCES})
  target_compile_definitions(velmo_test_sidecar PRIVATE VELMO_SIDECAR_VERSION="${PROJECT_VERSION}")
endif()

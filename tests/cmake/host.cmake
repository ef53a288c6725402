# The window and web-view host: a probe build of the host (the real backend
# with a test script injected into the page) and the end-to-end runs of the
# shipped program and the probe under Xvfb.

add_executable(velmo_host_probe
  ${CMAKE_SOURCE_DIR}/tests/peers/host_probe.cpp
  ${CMAKE_SOURCE_DIR}/tests/peers/host_probe_program.cpp
  ${VELMO_HOST_GTK_SOURCES})
target_compile_definitions(velmo_host_probe PRIVATE VELMO_HOST_PROBE=1)
target_include_directories(velmo_host_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
# Linked in the program's order (see the top-level CMakeLists.txt).
target_link_libraries(velmo_host_probe PRIVATE PkgConfig::WEBKIT velmo_core)

# End-to-end cases under a private Xvfb display and session bus. The cases
# that look inside the page run the probe build; the others run the program.
# Each runs in namespaces of its own so that no other test reaches its display.
set(VELMO_HOST_E2E ${CMAKE_SOURCE_DIR}/tests/host_e2e/host_e2e.py)
set(VELMO_HOST_E2E_CASES window close-unlistened no-display bridge policy navigation link storage records memory-limit close-listened close-hooked
  close-hooked-early exit-requests)
foreach(case ${VELMO_HOST_E2E_CASES})
  add_test(NAME host_e2e_${case}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/support/in_display_namespace.sh /usr/bin/python3 ${VELMO_HOST_E2E} ${case}
            --velmo $<TARGET_FILE:VELMO> --probe $<TARGET_FILE:velmo_host_probe>
            --dist ${CMAKE_BINARY_DIR}/dist --artifacts ${CMAKE_BINARY_DIR}/artifacts/host)
  set_tests_properties(host_e2e_${case} PROPERTIES LABELS host_e2e TIMEOUT 180)
endforeach()

# The baseline of the start-up benchmark (bench/host_startup.py).
add_executable(velmo_bare_webkit_host ${CMAKE_SOURCE_DIR}/tests/peers/bare_webkit_host.cpp)
target_link_libraries(velmo_bare_webkit_host PRIVATE PkgConfig::WEBKIT)

# The window and web-view host: a probe build of the host (the real backend
# with a test script injected into the page) and the end-to-end runs of the
# shipped program and the probe under Xvfb.

add_executable(velmo_host_probe
  ${CMAKE_SOURCE_DIR}/tests/peers/host_probe.cpp
  ${CMAKE_SOURCE_DIR}/tests/peers/host_probe_program.cpp
  ${VELMO_HOST_GTK_SOURCES})
target_compile_definitions(velmo_host_probe PRIVATE VELMO_HOST_PROBE=1)
target_include_directories(velmo_host_probe PRIVATE ${CMAKE_SOURCE_DIR}/tests/peers)
target_link_libraries(velmo_host_probe PRIVATE velmo_core PkgConfig::WEBKIT)

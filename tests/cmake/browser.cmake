# The page in a real browser: Debian's Chromium driven by playwright-core,
# the page's native side answered by the host's own bridge (velmo-page-relay),
# inside the private namespace where the deployment's names reach loopback
# peers (skipped where the namespace or the browser is missing).
add_executable(velmo-page-relay ${CMAKE_SOURCE_DIR}/tests/browser/relay/page_relay.cpp)
target_link_libraries(velmo-page-relay PRIVATE velmo_core)

add_test(NAME browser_page
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/browser/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:velmo-page-relay>
          $<TARGET_FILE:velmo-ipc> ${CMAKE_BINARY_DIR}/dist)
set_tests_properties(browser_page PROPERTIES LABELS browser TIMEOUT 300 SKIP_RETURN_CODE 77)

# Delivery records at the contract's largest sizes: large turns, so a run of
# their own with its own time limit.
add_test(NAME browser_large_records
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/browser/run.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:velmo-page-relay>
          $<TARGET_FILE:velmo-ipc> ${CMAKE_BINARY_DIR}/dist ${CMAKE_SOURCE_DIR}/tests/browser/large_records/delivery_records.test.mjs)
set_tests_properties(browser_large_records PROPERTIES LABELS browser TIMEOUT 600 SKIP_RETURN_CODE 77)
